// Which program runs a plan's workers.
#include <algorithm>

#include "sup/manager.h"

namespace drovik::sup {

std::pair<meta::Meta, bool> Manager::planProgram(const Plan& plan) const {
  if (plan.MissingProgram) return {meta::Meta{}, false};
  if (plan.release) {
    // Packaged programs are not run by this build yet.
    return {meta::Meta{}, false};
  }
  if (!programs_) return {meta::Meta{}, false};
  const auto it = programs_->find(plan.ProgramKey);
  if (it == programs_->end()) return {meta::Meta{}, false};
  const meta::Meta& m = it->second;
  const bool servesType = m.TaskTypes && std::find(m.TaskTypes->begin(), m.TaskTypes->end(),
                                                   plan.TaskType) != m.TaskTypes->end();
  if (!servesType || m.ImpleMethod != plan.ImpleMethod) return {meta::Meta{}, false};
  return {m, true};
}

void Manager::prepareReleases(const base::Context&) {}

}  // namespace drovik::sup

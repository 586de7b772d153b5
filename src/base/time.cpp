/*
 * Turns a wall time into local calendar fields and formats them for RFC 3339 and for log lines.
 * localParts splits the time into whole seconds and nanoseconds and breaks the seconds into local
 * fields. It then derives the zone offset by turning those fields back into seconds with
 * daysFromCivil and subtracting the true seconds.
 */
#include "base/time.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace drovik::base {
namespace {

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

// Days from 1970-01-01 to the civil date y-m-d of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // March starts the counted year so that February falls last. For example, 1970-03-01 gives
  // y=1970, era 4, yoe 370, doy 0 and doe 135139; then 584388+135139-719468 = 59, the days of
  // January and February.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

LocalParts localParts(WallTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long nanos = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so a time before 1970 has a negative remainder. For example,
  // -0.5 s gives secs 0 and nanos -500000000, corrected to secs -1 and nanos 500000000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  LocalParts p;
#ifdef _WIN32
  localtime_s(&p.tm, &secs);
#else
  localtime_r(&secs, &p.tm);
#endif
  p.nanos = nanos;
  // The offset is what the local wall clock reads minus UTC (tm_gmtoff is not everywhere).
  const int64_t localSecs =
      daysFromCivil(p.tm.tm_year + 1900, static_cast<unsigned>(p.tm.tm_mon + 1),
                    static_cast<unsigned>(p.tm.tm_mday)) *
          86400 +
      p.tm.tm_hour * 3600 + p.tm.tm_min * 60 + p.tm.tm_sec;
  p.offset = static_cast<long>(localSecs - static_cast<int64_t>(secs));
  return p;
}

}  // namespace

std::string formatRfc3339(WallTime t) {
  // The zero time is the minimum time point; it gets fixed text instead of going through the
  // local-time conversion.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  const LocalParts p = localParts(t);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900,
                        p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (p.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", p.nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = p.offset;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    // For example, offset -19800 gives "-05:30"; any leftover seconds in an offset are dropped.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

std::string formatLogTime(WallTime t) {
  const LocalParts p = localParts(t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf;
}

}  // namespace drovik::base

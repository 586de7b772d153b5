# Writes a C++ source that defines `const std::string_view NAME` holding the text of IN.
# Usage: cmake -DIN=file -DOUT=file.cpp -DNAMESPACE=ns -DNAME=name -P embed_text.cmake
file(READ "${IN}" content)
string(FIND "${content}" ")drovik_embed\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; edit that file instead.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"drovik_embed(${content})drovik_embed\";\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)

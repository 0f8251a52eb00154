# Run at build time (cmake -DIN=<file.json> -DOUT=<file.cpp> -P embed_json.cmake): writes a C++ source
# that defines tarn::tarnbus::tarnsensors::BuiltinJson() over the bytes of IN. The document stays a plain
# JSON file in the source tree (read, diffed and validated as data); the program carries its bytes. The
# source is rewritten only when the bytes changed, so an unchanged catalogue rebuilds nothing.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Break the initializer into lines of 16 bytes so compilers and editors stay comfortable.
string(REGEX REPLACE "(('[^']+',){16})" "\\1\n" bytes "${bytes}")
set(src "// Generated from builtin_catalogue.json by embed_json.cmake; do not edit.\n")
string(APPEND src "#include <string_view>\n\n#include \"tarnbus/internal/tarnsensors/tarnsensors.h\"\n\n")
string(APPEND src "namespace tarn::tarnbus::tarnsensors {\nnamespace {\n")
string(APPEND src "constexpr char kBuiltinJson[${size} + 1] = {\n${bytes}'\\0'};\n}  // namespace\n\n")
string(APPEND src "std::string_view BuiltinJson() { return std::string_view(kBuiltinJson, ${size}); }\n\n")
string(APPEND src "}  // namespace tarn::tarnbus::tarnsensors\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL src)
  file(WRITE "${OUT}" "${src}")
endif()

# Writes a C++ file holding the GLSL texts of the compute passes (run at build time).
# In: OUT (the .cpp to write), SHADERS (the .comp files, separated by commas).
string(REPLACE "," ";" SHADERS "${SHADERS}")
set(text "// Generated from shaders/*.comp at build time.\n#include \"render/shaders.h\"\n\nnamespace qm {\n\n")
set(table "")
foreach(f ${SHADERS})
  get_filename_component(stem ${f} NAME_WE)
  file(READ ${f} body)
  string(APPEND text "static const char ${stem}_text[] = R\"qm_glsl(${body})qm_glsl\";\n")
  string(APPEND table "    {\"${stem}\", ${stem}_text},\n")
endforeach()
string(APPEND text "\nconst std::vector<ShaderText>& gpu_shader_texts() {\n    static const std::vector<ShaderText> all = {\n${table}    };\n    return all;\n}\n\n}  // namespace qm\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)

# Fuzz entries for every parser of bytes from outside: one tests/fuzz/<name>_fuzz.cpp each, with
# its kept corpus tests/fuzz/corpus/<name>, replayed in every test run (test_<name>_fuzz_corpus).
#
# Fuzzing itself only on request, in a build folder of its own configured with the sanitizers;
# tools/fuzz.sh TARGET SECONDS JOBS does all of it. By hand:
#   cmake -S . -B build-fuzz -G Ninja -DQM_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
#     -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link"
#   build-fuzz/fuzz_json -max_total_time=20 tests/fuzz/corpus/json
# With g++ the same flags without fuzzer-no-link build fuzz_<name>_loop, a fixed-seed mutation loop:
#   build-fuzz/fuzz_json_loop 20 tests/fuzz/corpus/json
option(QM_FUZZ "Build the fuzz targets" OFF)

# A fuzz entry over the given libraries; left out when one of them is not built here.
function(qm_fuzz name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  foreach(lib ${F_LIBS})
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  set(entry ${QM_TESTS}/fuzz/${name}_fuzz.cpp)
  qm_test(test_${name}_fuzz_corpus SOURCES ${QM_TESTS}/fuzz/corpus_test.cpp ${entry} LIBS ${F_LIBS})
  target_compile_definitions(test_${name}_fuzz_corpus PRIVATE QM_FUZZ_CORPUS="${name}")
  if(QM_FUZZ)
    set(runners fuzz_${name}_loop)
    add_executable(fuzz_${name}_loop ${entry} ${QM_TESTS}/fuzz/mutate_main.cpp)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_executable(fuzz_${name} ${entry})
      target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
      list(APPEND runners fuzz_${name})
    endif()
    foreach(r ${runners})
      target_link_libraries(${r} PRIVATE ${F_LIBS})
      target_include_directories(${r} PRIVATE ${QM_SRC} ${QM_TESTS})
    endforeach()
  endif()
endfunction()

qm_fuzz(info LIBS qm_info)
qm_fuzz(json LIBS qm_json)
qm_fuzz(records LIBS qm_account qm_info qm_model)
qm_fuzz(update LIBS qm_update qm_platform)
qm_fuzz(unzip LIBS qm_download)
qm_fuzz(working LIBS qm_model)
qm_fuzz(engine_lines LIBS qm_engine qm_platform)
qm_fuzz(picture LIBS qm_picture)

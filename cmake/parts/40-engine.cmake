# The engine: the engine worker with its jobs, load and preview threads, the engine process with
# its command lines and output lines, and its thumbnail run with a time limit.
pkg_check_modules(QM_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_library(qm_engine STATIC ${QM_SRC}/engine/worker.cpp ${QM_SRC}/engine/engine_process.cpp ${QM_SRC}/engine/thumbnail.cpp)
target_include_directories(qm_engine PUBLIC ${QM_SRC})
target_link_libraries(qm_engine PUBLIC qm_model qm_process qm_json PRIVATE qm_picture PkgConfig::QM_TURBOJPEG Threads::Threads)

qm_test(test_engine_run SOURCES ${QM_TESTS}/engine/engine_process_test.cpp
        LIBS qm_engine PkgConfig::QM_TURBOJPEG nlohmann_json::nlohmann_json)
qm_test(test_engine_worker SOURCES ${QM_TESTS}/engine/worker_test.cpp
        LIBS qm_engine PkgConfig::QM_TURBOJPEG nlohmann_json::nlohmann_json)
qm_test(test_engine_thumbnail SOURCES ${QM_TESTS}/engine/thumbnail_test.cpp
        LIBS qm_engine PkgConfig::QM_TURBOJPEG nlohmann_json::nlohmann_json)
qm_test(test_engine_exit SOURCES ${QM_TESTS}/engine/engine_exit_test.cpp
        LIBS qm_engine nlohmann_json::nlohmann_json)
# The first close of the window, and the program as the reaper of what engines leave: each in a
# process of its own, since either holds for the rest of the process.
qm_test(test_engine_close SOURCES ${QM_TESTS}/engine/engine_close_test.cpp
        LIBS qm_engine nlohmann_json::nlohmann_json)
qm_test(test_engine_reap SOURCES ${QM_TESTS}/engine/engine_reap_test.cpp
        LIBS qm_engine nlohmann_json::nlohmann_json)
# The program's end with an export or maps run under way, a case a process.
qm_test(test_engine_left SOURCES ${QM_TESTS}/engine/engine_left_test.cpp
        LIBS qm_engine nlohmann_json::nlohmann_json)
qm_bench(bench_engine SOURCES ${QM_BENCH}/engine/engine_bench.cpp LIBS qm_engine)

# Installer and updater: the signed update list, the install run, the staged update, the desktop
# entries and the setup window.
find_package(Python3 COMPONENTS Interpreter)

# The Ed25519 public key the update lists are checked against. The default (all zeros) trusts
# nothing; builds that install from a real list set the publisher's key here.
set(QM_UPDATE_PUBLIC_KEY "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "Ed25519 public key of the update list, 64 hex digits")

add_library(qm_update STATIC
  ${QM_SRC}/setup/update_list.cpp
  ${QM_SRC}/setup/staged_update.cpp
  ${QM_SRC}/setup/install_run.cpp
  ${QM_SRC}/setup/setup_window.cpp
  ${QM_SRC}/setup/desktop_entry.cpp)
target_include_directories(qm_update PUBLIC ${QM_SRC})
target_link_libraries(qm_update PUBLIC qm_json qm_process qm_download qm_engine qm_model PRIVATE PkgConfig::QM_CURL
                      PkgConfig::QM_SODIUM PkgConfig::QM_LIBZIP Threads::Threads)
set(QM_UPDATE_DEFS "QM_UPDATE_PUBLIC_KEY=\"${QM_UPDATE_PUBLIC_KEY}\"")
# The service's configuration comes through the service client's request when it is built.
if(TARGET qm_http)
  target_link_libraries(qm_update PRIVATE qm_http)
  list(APPEND QM_UPDATE_DEFS QM_HAVE_API_GET=1)
endif()
set_source_files_properties(${QM_SRC}/setup/update_list.cpp PROPERTIES COMPILE_DEFINITIONS "${QM_UPDATE_DEFS}")

qm_test(test_update SOURCES ${QM_TESTS}/setup/update_list_test.cpp
        LIBS qm_update PkgConfig::QM_SODIUM)
qm_test(test_update_download SOURCES ${QM_TESTS}/setup/download_test.cpp
        LIBS qm_update PkgConfig::QM_SODIUM)
qm_test(test_update_unzip SOURCES ${QM_TESTS}/setup/unzip_test.cpp
        LIBS qm_update PkgConfig::QM_LIBZIP)
qm_test(test_update_install SOURCES ${QM_TESTS}/setup/install_run_test.cpp
        LIBS qm_update PkgConfig::QM_SODIUM PkgConfig::QM_LIBZIP)
# Stands in for fsync and rename to log the order in which an install reaches the disk.
qm_test(test_update_flush SOURCES ${QM_TESTS}/setup/install_flush_test.cpp
        LIBS qm_update PkgConfig::QM_SODIUM PkgConfig::QM_LIBZIP ${CMAKE_DL_LIBS})

qm_test(test_update_stage SOURCES ${QM_TESTS}/setup/staged_update_test.cpp
        LIBS qm_update PkgConfig::QM_SODIUM PkgConfig::QM_LIBZIP)
qm_test(test_update_uninstall SOURCES ${QM_TESTS}/setup/uninstall_test.cpp LIBS qm_update)

# End to end against the development service's signed release.
if(Python3_Interpreter_FOUND)
  qm_test(test_update_devservice SOURCES ${QM_TESTS}/setup/devservice_test.cpp
          LIBS qm_update PkgConfig::QM_SODIUM PkgConfig::QM_LIBZIP LABELS service)
  target_compile_definitions(test_update_devservice PRIVATE QM_PYTHON="${Python3_EXECUTABLE}")
endif()

qm_bench(bench_update SOURCES ${QM_BENCH}/setup/update_bench.cpp LIBS qm_update PkgConfig::QM_LIBZIP)
if(TARGET bench_update)
  target_include_directories(bench_update PRIVATE ${QM_TESTS})
endif()

# The setup window, the uninstaller's question and the update banner, on the window toolkit.
if(TARGET qm_window AND TARGET qm_account AND TARGET qm_model)
  add_library(qm_setup_app STATIC ${QM_SRC}/setup/setup_window_ui.cpp)
  target_include_directories(qm_setup_app PUBLIC ${QM_SRC})
  target_link_libraries(qm_setup_app PUBLIC qm_update qm_window qm_account qm_model)
  # The cases run under a virtual X server: the target's emulator, which test discovery reads when
  # the target is made.
  set(CMAKE_CROSSCOMPILING_EMULATOR "xvfb-run;-a")
  qm_test(test_update_window SOURCES ${QM_TESTS}/setup/setup_window_ui_test.cpp ${QM_TESTS}/support/x_window_probe.cpp
          LIBS qm_setup_app PkgConfig::QM_SODIUM PkgConfig::QM_LIBZIP LABELS gpu window LOCK gpu)
  # The window in test mode installing from the development service's signed release.
  if(Python3_Interpreter_FOUND)
    qm_test(test_update_window_devservice SOURCES ${QM_TESTS}/setup/setup_window_devservice_test.cpp
            LIBS qm_setup_app PkgConfig::QM_SODIUM LABELS gpu window service LOCK gpu)
    target_compile_definitions(test_update_window_devservice PRIVATE QM_PYTHON="${Python3_EXECUTABLE}")
  endif()
  unset(CMAKE_CROSSCOMPILING_EMULATOR)
endif()

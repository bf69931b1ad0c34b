# Engine runner, service requests, account client, prices, legal documents and the notices file.
set(QM_SERVICE_URL "https://service.quillmoor.invalid" CACHE STRING
    "Built-in base URL of the service (the default goes nowhere, so tests never leave this machine)")

pkg_check_modules(QM5_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(QM5_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(QM5_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(QM5_SECRET IMPORTED_TARGET libsecret-1)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

qm_test(test_engine_channel SOURCES ${QM_TESTS}/engine_channel_test.cpp LIBS)

# Child processes and HTTP: below everything of this area.
add_library(qm_process STATIC ${QM_SRC}/platform/process.cpp)
target_include_directories(qm_process PUBLIC ${QM_SRC})

add_library(qm_http STATIC ${QM_SRC}/platform/http.cpp)
target_include_directories(qm_http PUBLIC ${QM_SRC})
target_link_libraries(qm_http PUBLIC PkgConfig::QM5_CURL PRIVATE qm_platform)

add_library(qm_secret STATIC ${QM_SRC}/platform/secret_store.cpp)
target_include_directories(qm_secret PUBLIC ${QM_SRC})
target_link_libraries(qm_secret PUBLIC PkgConfig::QM5_SODIUM)
if(QM5_SECRET_FOUND)
  target_link_libraries(qm_secret PRIVATE PkgConfig::QM5_SECRET)
  target_compile_definitions(qm_secret PRIVATE QM_HAVE_LIBSECRET=1)
endif()

# The notices text, made from the components' copyright files at build time.
set(QM_NOTICES_CPP ${CMAKE_BINARY_DIR}/generated/notices_text.cpp)
set(QM_NOTICES_TXT ${CMAKE_BINARY_DIR}/generated/THIRD-PARTY-NOTICES.txt)
add_custom_command(
  OUTPUT ${QM_NOTICES_CPP} ${QM_NOTICES_TXT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/resources/notices/make_notices.py
          ${CMAKE_SOURCE_DIR}/resources/notices/components.txt ${QM_NOTICES_CPP} --text ${QM_NOTICES_TXT}
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/notices/make_notices.py ${CMAKE_SOURCE_DIR}/resources/notices/components.txt
  COMMENT "Making the notices of outside components")

if(TARGET qm_model)
  add_library(qm_engine STATIC ${QM_SRC}/engine.cpp ${QM_SRC}/engine_run.cpp)
  target_include_directories(qm_engine PUBLIC ${QM_SRC})
  target_link_libraries(qm_engine PUBLIC qm_model qm_process qm_json PRIVATE PkgConfig::QM5_TURBOJPEG Threads::Threads)

  add_library(qm_account STATIC
    ${QM_SRC}/service.cpp ${QM_SRC}/tokens.cpp ${QM_SRC}/legal.cpp ${QM_SRC}/account.cpp ${QM_SRC}/signin.cpp
    ${QM_NOTICES_CPP})
  target_include_directories(qm_account PUBLIC ${QM_SRC})
  target_compile_definitions(qm_account PRIVATE QM_SERVICE_URL="${QM_SERVICE_URL}")
  target_link_libraries(qm_account PUBLIC qm_http qm_secret qm_process qm_model qm_json Threads::Threads)

  qm_test(test_engine_run SOURCES ${QM_TESTS}/engine_run_test.cpp LIBS qm_engine PkgConfig::QM5_TURBOJPEG nlohmann_json::nlohmann_json)
  qm_test(test_engine_worker SOURCES ${QM_TESTS}/engine_worker_test.cpp
          LIBS qm_engine PkgConfig::QM5_TURBOJPEG nlohmann_json::nlohmann_json)
  qm_test(test_engine_service SOURCES ${QM_TESTS}/engine_service_test.cpp LIBS qm_account nlohmann_json::nlohmann_json)
  qm_test(test_account_client SOURCES ${QM_TESTS}/account_client_test.cpp LIBS qm_account nlohmann_json::nlohmann_json)
  qm_test(test_account_signin SOURCES ${QM_TESTS}/account_signin_test.cpp LIBS qm_account nlohmann_json::nlohmann_json)
  qm_bench(bench_engine SOURCES ${QM_BENCH}/engine_bench.cpp LIBS qm_engine)
  qm_test(test_account_records SOURCES ${QM_TESTS}/account_records_test.cpp LIBS qm_account nlohmann_json::nlohmann_json)
  qm_test(test_account_devservice SOURCES ${QM_TESTS}/account_devservice_test.cpp
          LIBS qm_account nlohmann_json::nlohmann_json LABELS service)
  target_compile_definitions(test_account_devservice PRIVATE QM_PYTHON="${Python3_EXECUTABLE}")
endif()

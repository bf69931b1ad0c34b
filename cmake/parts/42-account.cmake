# The account side: service requests, the account client with sign-in and its saved key, prices,
# legal documents with the notices file, and the account badge and "Buy tokens" window.
set(QM_SERVICE_URL "https://service.quillmoor.invalid" CACHE STRING
    "Built-in base URL of the service (the default goes nowhere, so tests never leave this machine)")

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

add_library(qm_account STATIC
  ${QM_SRC}/account/service.cpp ${QM_SRC}/account/tokens.cpp ${QM_SRC}/account/legal.cpp
  ${QM_SRC}/account/client.cpp ${QM_SRC}/account/sign_in.cpp ${QM_SRC}/account/buy_window.cpp
  ${QM_NOTICES_CPP})
target_include_directories(qm_account PUBLIC ${QM_SRC})
target_compile_definitions(qm_account PRIVATE QM_SERVICE_URL="${QM_SERVICE_URL}")
target_link_libraries(qm_account PUBLIC qm_http qm_secret qm_process qm_model qm_json Threads::Threads)

# The account's windows drawn with ImGui.
add_library(qm_account_ui STATIC ${QM_SRC}/account/account_windows.cpp)
target_include_directories(qm_account_ui PUBLIC ${QM_SRC})
target_link_libraries(qm_account_ui PUBLIC qm_account qm_ui)

qm_test(test_engine_service SOURCES ${QM_TESTS}/account/service_test.cpp LIBS qm_account nlohmann_json::nlohmann_json)
qm_test(test_account_client SOURCES ${QM_TESTS}/account/client_test.cpp LIBS qm_account nlohmann_json::nlohmann_json)
qm_test(test_account_signin SOURCES ${QM_TESTS}/account/sign_in_test.cpp LIBS qm_account nlohmann_json::nlohmann_json)
# The keyring path runs on a private session bus with its own keyring daemon.
qm_test(test_account_keyring SOURCES ${QM_TESTS}/account/keyring_test.cpp LIBS qm_account
        WRAP ${CMAKE_SOURCE_DIR}/tests/account/keyring_session.sh)
qm_test(test_account_records
  SOURCES ${QM_TESTS}/account/records_test.cpp ${QM_TESTS}/account/buy_window_test.cpp
  LIBS qm_account nlohmann_json::nlohmann_json)
qm_test(test_account_devservice SOURCES ${QM_TESTS}/account/devservice_test.cpp
        LIBS qm_account nlohmann_json::nlohmann_json LABELS service)
target_compile_definitions(test_account_devservice PRIVATE QM_PYTHON="${Python3_EXECUTABLE}")

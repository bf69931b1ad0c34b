# Engine runner, service client, account, prices and legal documents.
qm_test(test_engine_channel SOURCES ${QM_TESTS}/engine_channel_test.cpp LIBS)

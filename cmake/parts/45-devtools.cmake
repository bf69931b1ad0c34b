# The development engine and service: Python tests run with the engine's own venv.
set(QM_VENV_PYTHON ${CMAKE_SOURCE_DIR}/engine/.venv/bin/python)
add_test(NAME devtools_venv COMMAND ${CMAKE_SOURCE_DIR}/tools/make_venv.sh)
set_tests_properties(devtools_venv PROPERTIES FIXTURES_SETUP devtools_venv)

# One CTest entry per test class.
set(QM_DEVTOOLS_TESTS
  test_engine.PrepareTest test_engine.RealPhotoTest test_engine.MapsTest test_engine.RemakeTest test_engine.ExportTest
  test_engine.ErrorTest test_engine.HostileFolderTest test_engine.ColorAndThumbTest test_engine.ChargeTest
  test_raw.RawPhotoTest test_raw.DngWriterTest test_raw.TurnedRawTest test_raw.HeifTest
  test_raw.RawDevelopersTest test_raw.TiffExportTest
  test_service.StartTest test_service.RecordsTest test_service.SignInTest
  test_service.AccountTest test_service.FaultTest test_setup.VenvTest)
foreach(t ${QM_DEVTOOLS_TESTS})
  string(REPLACE "test_" "" short ${t})
  string(REPLACE "." "_" short ${short})
  add_test(NAME devtools_${short} COMMAND ${QM_VENV_PYTHON} -m unittest -v ${t}
           WORKING_DIRECTORY ${QM_TESTS}/engine_py)
  set_tests_properties(devtools_${short} PROPERTIES
    FIXTURES_REQUIRED devtools_venv TIMEOUT 300 LABELS devtools
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endforeach()

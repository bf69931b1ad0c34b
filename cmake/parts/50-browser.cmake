# The photo browser: metadata reader, picture decoding, listing, thumbnails, sorting and places.
pkg_check_modules(QM_PICTURE REQUIRED IMPORTED_TARGET libturbojpeg libpng libtiff-4 libwebp)

add_library(qm_picture STATIC ${QM_SRC}/platform/picture.cpp)
target_include_directories(qm_picture PUBLIC ${QM_SRC})
target_link_libraries(qm_picture PUBLIC PkgConfig::QM_PICTURE)

add_library(qm_info STATIC ${QM_SRC}/info.cpp ${QM_SRC}/info_tiff.cpp ${QM_SRC}/info_text.cpp)
target_include_directories(qm_info PUBLIC ${QM_SRC})
target_link_libraries(qm_info PUBLIC qm_picture qm_json)

qm_test(test_info SOURCES ${QM_TESTS}/info_test.cpp ${QM_TESTS}/info_picture_test.cpp LIBS qm_info)
qm_test(test_info_samples SOURCES ${QM_TESTS}/info_samples_test.cpp LIBS qm_info)

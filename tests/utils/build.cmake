# The shell utility tests run on the board of the board support tests.
target_sources(test_utils PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/board/boardFixture.cpp)
target_include_directories(test_utils PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/board)

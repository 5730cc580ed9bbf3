velmora_add_gtest(velmora-tamberline-protocol-tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/protocol_decoders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_difficulty_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_json_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_job_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_nonce_range_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_share_hash_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_submit_test.cpp
  LIBS velmora-tamberline-protocol Boost::headers OpenSSL::Crypto)

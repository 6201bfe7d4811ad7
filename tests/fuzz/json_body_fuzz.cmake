# The request body's JSON parse alone, next to the JSON library's own.
tillport_fuzz_target(json_body_fuzz SOURCES ${src}/core/http_request.cc
  LIBS nlohmann_json::nlohmann_json)

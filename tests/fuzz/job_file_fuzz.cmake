# The journal's job files: their reader and writer alone, no folder.
tillport_fuzz_target(job_file_fuzz
  SOURCES ${src}/plugins/job_file.cc ${src}/plugins/job_history.cc
  LIBS nlohmann_json::nlohmann_json)

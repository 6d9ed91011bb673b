# Sanitizer builds. QV_SANITIZE builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (any undefined behaviour ends the program, so a
# test cannot pass over it); QV_SANITIZE_THREAD builds with ThreadSanitizer.
# The two cannot be combined: scripts/sanitize.sh builds each in its own folder.
option(QV_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
option(QV_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(QV_SANITIZE AND QV_SANITIZE_THREAD)
  message(FATAL_ERROR "QV_SANITIZE and QV_SANITIZE_THREAD exclude each other: use two build folders")
endif()
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()
if(QV_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

// Helpers shared by the stream classes.
#include "streams.hpp"

#include <string>

namespace qelnativeclient {

// Sets the Python exception for a stream that can't be used, so a caller only returns the failure;
// a stream inherited through a fork is refused here.
bool check_stream_process(ProcessTag owner) {
  if (owner == this_process()) return true;
  raise_error(
      map_string_to_error("the stream was opened in another process; open it again in this one"));
  return false;
}

PyObject* raise_not_available(const char* what) {
  std::string text(what);
  text.append(" are not available in this build");
  return raise_error(map_string_to_error(text));
}

}  // namespace qelnativeclient

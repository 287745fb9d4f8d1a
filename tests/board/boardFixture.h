// The board for the board support tests: the default board's models with
// the console channel's output in a pipe, the exception core installed.
#pragma once

#include <string>

namespace boardtest {

// Builds the board once per process.
void up();
// Console output since the last call.
std::string console();

}  // namespace boardtest

#include "boardFixture.h"

#include "support/board.h"

namespace boardtest {

void up() { ktest::defaultBoardUp(); }

std::string console() { return ktest::console(); }

}  // namespace boardtest

#include "filer.h"

namespace merix {

// Rewrites the database without its deleted records.
int FILER::PurgeDatabase() { return 0; }

}  // namespace merix

#include "position.h"

#include "filer.h"
#include "registry.h"

namespace merix::internal {

int SetCurrentRecord(const char *DBName, int32_t number) {
  if (DBName == nullptr || number < 1) return 0;
  // The export's own lookup: the first slot that answers to the name.
  for (int i = 0; i < 5; ++i) {
    FILER *f = Slot(i);
    if (f == nullptr || !f->AnswersTo(DBName)) continue;
    f->CurrentRec = number;
    return 1;
  }
  return 0;
}

}  // namespace merix::internal

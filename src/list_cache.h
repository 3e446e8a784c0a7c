// The five lists of an index file kept in memory between calls: their order,
// each node's key and DBOffset (never its mark, which nothing reads). Used
// only while the file is provably the one this INDEX last left.
#pragma once

#include <cstdint>
#include <string_view>

#include "status.h"

namespace merix {

class INDEX;

namespace internal {
// Switches the in-memory lists off (and drops them) at run time, so tests
// can run the same sequence both ways in one process. On by default unless
// built with MERIX_NO_LIST_CACHE.
void SetListCacheEnabled(bool on);
bool ListCacheEnabled();
// Whole-file loads of the lists since the process started (tests tell a
// followed change from a load by it).
uint64_t ListCacheLoads();
}  // namespace internal

class ListCache {
 public:
  static ListCache *Create(INDEX &owner);
  static void Destroy(ListCache *c);

  void Reset();                       // forget everything
  void NoteCreated(const INDEX &ix);  // a new file: five empty lists
  void Validate(const INDEX &ix);     // after an open: keep only with proof
  void Prove(const INDEX &ix);        // before the lock goes: record the proof

  // True when list i can be answered from memory (loads it when the file
  // allows).
  bool Usable(int i);
  // As Usable, for the two searches only, which can also answer from a
  // list that a load has checked but not built yet.
  bool Searchable(int i);

  struct Stop {
    int32_t Offset = 0;
    int32_t Previous = 0;
    int32_t Next = 0;
    int Compare = 0;  // the new key against the stop node's key
  };
  // Where the insertion walk of list i would stop for `key`.
  void FindStop(int i, std::string_view key, Stop *out);
  // Whether the insertion walk of list i that FindStop just answered
  // passes node `off` (the file walk reads every node up to its stop).
  bool WalkReaches(int i, int32_t off);
  // A node at `off` is rewritten by the insertion into list i: when it
  // belongs to another list held here, that copy no longer mirrors the file
  // and everything is dropped.
  void NoteRewrite(int i, int32_t off);
  void NoteInsert(int i, std::string_view key, int32_t at, int32_t dbOffset, int32_t stop,
                  bool after);
  Status FindNode(int i, std::string_view key, int32_t dbOffset, int32_t *at);
  // Answers for a node offset when that node is held in memory.
  bool LinkAt(int32_t off, bool forward, int32_t *link);
  bool DBOffsetOf(int32_t off, int32_t *dbOffset);
  int32_t FindExact(int i, std::string_view key);
  int32_t FindPartial(int i, std::string_view key);

 private:
  struct State;
  State *S = nullptr;
};

}  // namespace merix

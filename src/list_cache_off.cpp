// Placeholder: the in-memory lists, switched off.
#include "list_cache.h"

#ifdef MERIX_NO_LIST_CACHE

namespace merix {

namespace internal {
void SetListCacheEnabled(bool) {}
// Stays false even after SetListCacheEnabled(true), since the setter drops its argument.
bool ListCacheEnabled() { return false; }
uint64_t ListCacheLoads() { return 0; }
}  // namespace internal

// The owner is ignored and S stays null, but the object is still a real heap allocation, so each
// Create needs its Destroy.
ListCache *ListCache::Create(INDEX &) { return new ListCache; }
void ListCache::Destroy(ListCache *c) { delete c; }
void ListCache::Reset() {}
void ListCache::NoteCreated(const INDEX &) {}
void ListCache::Validate(const INDEX &) {}
void ListCache::Prove(const INDEX &) {}
// False for every list says that nothing can be answered from memory, so the answers of the
// lookups below carry no information about the file.
bool ListCache::Usable(int) { return false; }
bool ListCache::Searchable(int) { return false; }
// Leaves *out as the caller set it; a fresh Stop keeps its zeros.
void ListCache::FindStop(int, std::string_view, Stop *) {}
bool ListCache::WalkReaches(int, int32_t) { return false; }
void ListCache::NoteRewrite(int, int32_t) {}
void ListCache::NoteInsert(int, std::string_view, int32_t, int32_t, int32_t, bool) {}
// Returns NotFound whatever the key, and *at is not written.
Status ListCache::FindNode(int, std::string_view, int32_t, int32_t *) { return Status::NotFound; }
// False means the node is not held in memory, and *link is left unwritten.
bool ListCache::LinkAt(int32_t, bool, int32_t *) { return false; }
bool ListCache::DBOffsetOf(int32_t, int32_t *) { return false; }
int32_t ListCache::FindExact(int, std::string_view) { return 0; }
int32_t ListCache::FindPartial(int, std::string_view) { return 0; }

}  // namespace merix

#endif  // MERIX_NO_LIST_CACHE

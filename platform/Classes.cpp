/*
 * Stores the lines of TStringList in a vector and recycles the heap storage of dropped lines
 * through a per-thread pool. DropFrom, Put, Delete and Keep feed the pool through KeepIn, and
 * CopyLine, SpareLine and AddCopy take from its back. The pool lives in a thread_local owner that
 * Spares creates on first use; once the thread's exit has destroyed it, Spares returns null and
 * every path simply allocates and frees. Text, SetText and the comma forms convert between the
 * list and CR LF or comma-joined text, and the Name=Value lookups scan linearly with Compare,
 * which uses CompareStr or CompareText by caseSensitive_.
 */
#include "platform/Classes.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/SysUtils.h"

namespace {
// Storage kept for later lines: enough for the heads of all the requests a
// carrier has under way, little for a line that was long once.
constexpr size_t kKeptLines = 4096;
// A line whose capacity is above this is freed, not kept, so one long line does not take up the
// pool.
constexpr size_t kKeptLineCapacity = 4096;

// Kept per thread, not per list, and handed out most recently dropped
// first: the next line filled lands in memory this thread touched last,
// whichever list (whichever connection) it is for. A thousand kept
// connections' heads would otherwise each keep storage that went cold.
struct SpareLines {
  // Back is the most recently kept string; SpareLine and AddCopy take from there.
  std::vector<std::string> lines;
  // Sum of the capacities in lines, kept in step by KeepIn, SpareLine and AddCopy and bounded by
  // kThreadKeptBytes.
  size_t bytes = 0;  // capacities of lines
};

// Null once the thread's exit destroyed them: a list cleared by a destructor
// that runs later (a static one, at the program's end) keeps nothing.
thread_local SpareLines* spares = nullptr;
// Stops Spares from entering the block of the function-local owner again after that owner was
// destroyed at thread exit.
thread_local bool sparesGone = false;

// The constructor publishes kept through spares; the destructor clears that pointer as the kept
// strings go.
struct SparesOwner {
  SpareLines kept;
  SparesOwner() { spares = &kept; }
  ~SparesOwner() {
    spares = nullptr;
    sparesGone = true;
  }
};

// The first call on a thread constructs the owner, whose constructor sets spares; later calls only
// return the pointer.
SpareLines* Spares() {
  if (spares == nullptr && !sparesGone) {
    thread_local SparesOwner owner;
  }
  return spares;
}
}  // namespace

TStringList::TStringList(const TStringList& other)
    : items_(other.items_), sorted_(other.sorted_), caseSensitive_(other.caseSensitive_) {}

// Clearing leaves the source empty whatever the moved-from vector holds.
TStringList::TStringList(TStringList&& other) noexcept
    : items_(std::move(other.items_)), sorted_(other.sorted_), caseSensitive_(other.caseSensitive_) {
  other.items_.clear();
}

TStringList& TStringList::operator=(TStringList&& other) noexcept {
  if (&other == this) return *this;
  // This list's lines go to the pool first, so after the swap other receives an empty vector.
  Clear();
  items_.swap(other.items_);
  sorted_ = other.sorted_;
  caseSensitive_ = other.caseSensitive_;
  return *this;
}

TStringList& TStringList::operator=(const TStringList& other) {
  if (&other == this) return *this;
  // Lines overwritten in place keep their storage: a list copied again and
  // again from one source allocates nothing after the first copy.
  const size_t common = std::min(items_.size(), other.items_.size());
  // Example: with 5 lines here and 3 in other, 3 are assigned in place and DropFrom keeps 2; with
  // 2 here and 5 in other, 2 are assigned and 3 come through CopyLine.
  std::copy_n(other.items_.begin(), common, items_.begin());
  DropFrom(common);
  items_.reserve(other.items_.size());
  for (size_t i = common; i < other.items_.size(); ++i) items_.push_back(CopyLine(other.items_[i]));
  sorted_ = other.sorted_;
  caseSensitive_ = other.caseSensitive_;
  return *this;
}

namespace {
// A string whose capacity is no more than an empty string's holds its text inline and has no heap
// block to keep; the other tests cap the count of kept lines, one line's capacity and the thread's
// total bytes. Clear keeps the capacity, which is what bytes counts.
inline void KeepIn(SpareLines* kept, std::string&& line) {
  // Short lines live inside the string itself: nothing to keep.
  if (kept == nullptr || kept->lines.size() >= kKeptLines || line.capacity() <= std::string().capacity() ||
      line.capacity() > kKeptLineCapacity || kept->bytes + line.capacity() > TStringList::kThreadKeptBytes) {
    return;
  }
  line.clear();
  kept->bytes += line.capacity();
  kept->lines.push_back(std::move(line));
}
}  // namespace

void TStringList::Keep(std::string&& line) { KeepIn(Spares(), std::move(line)); }

std::string TStringList::SpareLine() {
  SpareLines* kept = Spares();
  if (kept == nullptr || kept->lines.empty()) return std::string();
  std::string line = std::move(kept->lines.back());
  kept->lines.pop_back();
  kept->bytes -= line.capacity();
  return line;
}

size_t TStringList::KeptBytes() {
  const SpareLines* kept = Spares();
  return kept == nullptr ? 0 : kept->bytes;
}

// assign reuses the spare's capacity when the text fits; otherwise it allocates as a new string
// would.
std::string TStringList::CopyLine(std::string_view s) {
  std::string line = SpareLine();
  line.assign(s);
  return line;
}

void TStringList::Clear() { DropFrom(0); }

void TStringList::DropFrom(size_t count) {
  if (count < items_.size()) {
    SpareLines* kept = Spares();
    for (size_t i = count; i < items_.size(); ++i) KeepIn(kept, std::move(items_[i]));
    items_.resize(count);
  }
  // The slot array shrinks only when its capacity is over kKeptBytes and the remaining lines fit
  // within kKeptBytes, so a list that grew to thousands of lines gives its slots back on Clear
  // while a list of ordinary size keeps its capacity for the next fill.
  if (items_.capacity() * sizeof(std::string) > kKeptBytes && count * sizeof(std::string) <= kKeptBytes) {
    items_.shrink_to_fit();
  }
}

// The old line's storage goes to the pool before the new string moves in; a sorted list is not
// re-sorted here.
void TStringList::Put(int index, std::string s) {
  CheckIndex(index, Count());
  std::string& item = items_[static_cast<size_t>(index)];
  Keep(std::move(item));
  item = std::move(s);
}

int TStringList::Add(std::string s) {
  if (!sorted_) {
    items_.push_back(std::move(s));
    return Count() - 1;
  }
  // After any equal items, so duplicates keep their order of arrival.
  auto it = std::upper_bound(items_.begin(), items_.end(), s,
                             [this](const std::string& a, const std::string& b) { return Compare(a, b) < 0; });
  // Example: Add("b") to the sorted ["a","b","b","c"] inserts at index 3.
  const int index = static_cast<int>(it - items_.begin());
  items_.insert(it, std::move(s));
  return index;
}

void TStringList::AddCopy(std::string_view s) {
  SpareLines* kept = Spares();
  // A sorted list needs Add to find the place; otherwise a kept string is moved straight to the
  // end and filled there, without the extra move of CopyLine.
  if (sorted_ || kept == nullptr || kept->lines.empty()) {
    Add(CopyLine(s));
    return;
  }
  kept->bytes -= kept->lines.back().capacity();
  items_.push_back(std::move(kept->lines.back()));
  kept->lines.pop_back();
  AssignView(items_.back(), s);
}

void TStringList::Insert(int index, std::string s) {
  // Index Count appends; the sorted order is not kept.
  if (index != Count()) CheckIndex(index, Count());
  items_.insert(items_.begin() + index, std::move(s));
}

void TStringList::Delete(int index) {
  CheckIndex(index, Count());
  Keep(std::move(items_[static_cast<size_t>(index)]));
  items_.erase(items_.begin() + index);
}

void TStringList::Move(int from, int to) {
  if (from == to) return;
  CheckIndex(from, Count());
  CheckIndex(to, Count());
  // After the erase, to indexes the shortened list, so it is the line's final position: [a,b,c]
  // with Move(0,2) gives [b,c,a].
  std::string s = std::move(items_[static_cast<size_t>(from)]);
  items_.erase(items_.begin() + from);
  items_.insert(items_.begin() + to, std::move(s));
}

void TStringList::Exchange(int a, int b) {
  CheckIndex(a, Count());
  CheckIndex(b, Count());
  std::swap(items_[static_cast<size_t>(a)], items_[static_cast<size_t>(b)]);
}

void TStringList::AddStrings(const TStringList& other) {
  if (&other == this) {
    // Adding to the same vector while iterating it would invalidate the iterators, so the lines
    // are copied first.
    const TStringList copy = other;
    AddStrings(copy);
    return;
  }
  for (const std::string& s : other.items_) Add(CopyLine(s));
}

std::string TStringList::Text() const {
  std::string out;
  TextInto(out);
  return out;
}

void TStringList::TextInto(std::string& out) const {
  size_t n = 0;
  // Each line adds 2 bytes for CR LF: ["a","bc"] sizes out to 7 and fills as "a\r\nbc\r\n".
  for (const std::string& s : items_) n += s.size() + 2;
  // Sized once and filled in place: a head of a dozen lines is sent for
  // every request.
  out.resize(n);
  char* p = out.data();
  for (const std::string& s : items_) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '\r';
    *p++ = '\n';
  }
}

void TStringList::SetText(std::string_view text) {
  Clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != '\r' && text[j] != '\n') ++j;
    Add(CopyLine(text.substr(i, j - i)));
    // CR LF counts as one break and a lone CR or LF as one each, so "a\r\n\nb" gives "a", "", "b".
    if (j < text.size() && text[j] == '\r') {
      ++j;
      if (j < text.size() && text[j] == '\n') ++j;
    } else if (j < text.size()) {
      ++j;
    }
    i = j;
  }
}

namespace {
bool NeedsQuotes(const std::string& s) {
  // An empty item is quoted so that it comes back as an item when the text is split again.
  if (s.empty()) return true;
  for (char c : s)
    if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"') return true;
  return false;
}
}  // namespace

std::string TStringList::CommaText() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ',';
    const std::string& s = items_[i];
    if (!NeedsQuotes(s)) {
      out += s;
      continue;
    }
    out += '"';
    for (char c : s) {
      // Quotes inside an item are doubled: a"b is written as "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Blanks are bytes up to space; an unquoted item ends at a blank or comma, so "a b" gives two
// items, and a comma that ends the text adds an empty item: a, "b ""c""", gives a, b "c" and "".
void TStringList::SetCommaText(std::string_view text) {
  Clear();
  auto blank = [&](size_t p) { return p < text.size() && static_cast<unsigned char>(text[p]) <= ' '; };
  size_t p = 0;
  while (blank(p)) ++p;
  while (p < text.size()) {
    std::string item;
    if (text[p] == '"') {
      ++p;
      while (p < text.size()) {
        if (text[p] == '"') {
          if (p + 1 < text.size() && text[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += text[p++];
      }
    } else {
      const size_t start = p;
      while (p < text.size() && static_cast<unsigned char>(text[p]) > ' ' && text[p] != ',') ++p;
      item.assign(text.substr(start, p - start));
    }
    Add(std::move(item));
    while (blank(p)) ++p;
    if (p < text.size() && text[p] == ',') {
      if (p + 1 == text.size()) Add(std::string());
      do ++p;
      while (blank(p));
    }
  }
}

int TStringList::Compare(std::string_view a, std::string_view b) const {
  return caseSensitive_ ? CompareStr(a, b) : CompareText(a, b);
}

int TStringList::IndexOf(std::string_view s) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].size() == s.size() && Compare(items_[i], s) == 0) return static_cast<int>(i);
  return -1;
}

int TStringList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    const size_t eq = items_[i].find('=');
    // The name is the text before the first '='; lines without '=' never match.
    if (eq != std::string::npos && eq == name.size() && Compare(std::string_view(items_[i]).substr(0, eq), name) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

std::string TStringList::Names(int index) const {
  const std::string& s = (*this)[index];
  const size_t eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string& s = (*this)[index];
  const size_t eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(eq + 1);
}

std::string TStringList::Values(std::string_view name) const {
  const int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(std::string_view name, std::string_view value) {
  const int i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line = std::string(name) + "=" + std::string(value);
  if (i < 0) {
    Add(std::move(line));
  } else if (sorted_) {
    Delete(i);
    Add(std::move(line));
  } else {
    Put(i, std::move(line));
  }
}

void TStringList::Sort() {
  // Stable, so lines that compare equal keep their order.
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const std::string& a, const std::string& b) { return Compare(a, b) < 0; });
}

void TStringList::CustomSort(const std::function<bool(const std::string&, const std::string&)>& less) {
  std::stable_sort(items_.begin(), items_.end(), less);
}

void TStringList::SetSorted(bool sorted) {
  // Turning sorting on sorts the lines already present; turning it off leaves their order.
  if (sorted && !sorted_) Sort();
  sorted_ = sorted;
}

#include "Common/uHTTPHeaders.h"

#include <vector>

#include "platform/SysUtils.h"

std::string THTTPHeaders::ComposeLine(std::string_view name, std::string_view value) {
  std::string line = SpareLine();
  line.reserve(name.size() + 2 + value.size());
  line.append(name).append(": ").append(value);
  return line;
}

std::string THTTPHeaders::GetFirstLine() const { return Empty() ? std::string() : Get(0); }

void THTTPHeaders::SetFirstLine(std::string_view text) {
  std::string line = SpareLine();
  line.assign(text);
  if (Empty()) {
    Add(std::move(line));
  } else {
    Put(0, std::move(line));
  }
  Normalize();
}

std::string THTTPHeaders::GetHeaderName(int index) const { return std::string(NameOf(Get(index))); }

int THTTPHeaders::IndexOfHeader(std::string_view name, int from) const {
  // A name without ":" is the text before a line's first ":" exactly when
  // the line has ":" right after it; no need to search each line for it.
  const bool plainName = name.find(':') == std::string_view::npos;
  const std::vector<std::string>& lines = Items();
  const int count = static_cast<int>(lines.size());
  // Many header names share a length (User-Agent, Connection, VTCallerIP):
  // the first letter tells most of them apart without a call.
  const char first = name.empty() ? '\0' : static_cast<char>(name[0] & ~0x20);
  for (int i = from < 1 ? 1 : from; i < count; ++i) {
    const std::string& line = lines[static_cast<size_t>(i)];
    if (plainName) {
      if (line.size() > name.size() && line[name.size()] == ':' &&
          (name.empty() || static_cast<char>(line[0] & ~0x20) == first) &&
          SameText(std::string_view(line).substr(0, name.size()), name)) {
        return i;
      }
    } else if (SameText(NameOf(line), name)) {
      return i;
    }
  }
  return -1;
}

std::string THTTPHeaders::GetValue(std::string_view name) const {
  int i = IndexOfHeader(name);
  if (i < 0) return std::string();
  const std::string& line = Items()[i];
  return Trim(std::string_view(line).substr(line.find(':') + 1));
}

std::string THTTPHeaders::GetJoinedValues(std::string_view name) const {
  std::string joined;
  for (int i = IndexOfHeader(name); i >= 0; i = IndexOfHeader(name, i + 1)) {
    const std::string& line = Items()[i];
    std::string value = Trim(std::string_view(line).substr(line.find(':') + 1));
    if (value.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return joined;
}

void THTTPHeaders::SetValue(std::string_view name, std::string_view value, bool replace) {
  int i = IndexOfHeader(name);
  if (i >= 0) {
    if (replace) Put(i, ComposeLine(name, value));
  } else {
    Insert(InsertPosition(), ComposeLine(name, value));
  }
  Normalize();
}

void THTTPHeaders::SetHeaderUnique(std::string_view name, std::string_view value) {
  int first = IndexOfHeader(name);
  if (first < 0) {
    Insert(InsertPosition(), ComposeLine(name, value));
  } else {
    Put(first, ComposeLine(name, value));
    for (int i = IndexOfHeader(name, first + 1); i >= 0; i = IndexOfHeader(name, i)) Delete(i);
  }
  Normalize();
}

bool THTTPHeaders::DeleteHeader(std::string_view name) {
  int i = IndexOfHeader(name);
  if (i >= 0) Delete(i);
  Normalize();
  return i >= 0;
}

int THTTPHeaders::DeleteAllHeaders(std::string_view name) {
  int deleted = 0;
  for (int i = IndexOfHeader(name); i >= 0; i = IndexOfHeader(name, i)) {
    Delete(i);
    ++deleted;
  }
  Normalize();
  return deleted;
}

void THTTPHeaders::AddLine(std::string_view text) {
  std::string line = SpareLine();
  line.assign(text);
  Insert(InsertPosition(), std::move(line));
  Normalize();
}

void THTTPHeaders::AddHeaders(const TStringList& lines) {
  // Gathered, so the head is walked once whatever the number of lines.
  THeadEdits edits;
  edits.AddHeaders(lines);
  edits.Apply(*this);
}

void THTTPHeaders::Normalize() {
  if (Empty()) return;
  if (!Items().back().empty()) Add(std::string());
  // Nearly always in form already: look before changing anything.
  const std::vector<std::string>& lines = Items();
  bool inForm = true;
  for (size_t i = 0; i + 1 < lines.size() && inForm; ++i) inForm = !lines[i].empty();
  if (inForm) return;
  for (int i = Count() - 2; i >= 0; --i) {
    if (Items()[i].empty()) Delete(i);
  }
}

std::string THTTPHeaders::GetTextStr() {
  Normalize();
  return TStringList::Text();
}

void THTTPHeaders::GetTextStr(std::string& text) {
  Normalize();
  TextInto(text);
}

void THTTPHeaders::SetTextStr(std::string_view text) {
  TStringList::SetText(text);
  Normalize();
}

// ---------------------------------------------------------------- THeadEdits

int THeadEdits::Find(std::string_view name) const {
  if (name.empty() || (lengths_ >> (name.size() % 64) & 1) == 0) return -1;
  const char first = static_cast<char>(name[0] & ~0x20);
  for (size_t i = 0; i < edits_.size(); ++i) {
    const TEdit& e = edits_[i];
    if (e.nameLength == name.size() && static_cast<char>(e.line[0] & ~0x20) == first &&
        SameText(std::string_view(e.line).substr(0, e.nameLength), name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

THeadEdits::TEdit& THeadEdits::EditOf(std::string_view name, bool& added) {
  const int i = Find(name);
  added = i < 0;
  if (!added) return edits_[static_cast<size_t>(i)];
  TEdit& e = edits_.emplace_back();
  e.line = TStringList::SpareLine();
  lengths_ |= uint64_t{1} << (name.size() % 64);
  return e;
}

void THeadEdits::Compose(TEdit& edit, std::string_view name, std::string_view value) {
  // The name as this call writes it: a line replaced in place takes the
  // spelling of the last set.
  AssignView(edit.line, name);
  edit.line.append(": ").append(value);
  edit.nameLength = name.size();
}

void THeadEdits::SetHeaderUnique(std::string_view name, std::string_view value) {
  bool added;
  TEdit& e = EditOf(name, added);
  Compose(e, name, value);
  e.keepPresent = false;
  e.unique = true;
}

void THeadEdits::SetValue(std::string_view name, std::string_view value, bool replace) {
  bool added;
  TEdit& e = EditOf(name, added);
  // After any set the name has a line: one that keeps a present line finds
  // it there.
  if (!added && !replace) return;
  Compose(e, name, value);
  e.keepPresent = !replace;
}

void THeadEdits::AddHeaders(const TStringList& lines) {
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    SetValue(std::string_view(line).substr(0, colon), std::string_view(line).substr(colon + 1), true);
  }
}

void THeadEdits::Apply(THTTPHeaders& head) {
  if (edits_.empty()) return;
  // A head without its first line gets the sets' lines and nothing more.
  if (head.Empty()) head.Add(std::string());
  head.Normalize();
  // One pass: each name's first line noted, the further ones of a unique
  // set dropped. A line is only dropped behind every noted one, so the
  // notes hold to the end of the pass.
  for (int i = 1; i + 1 < head.Count();) {
    const std::string_view line = head.Items()[static_cast<size_t>(i)];
    const size_t colon = line.find(':');
    const int found = colon == std::string_view::npos ? -1 : Find(line.substr(0, colon));
    if (found < 0) {
      ++i;
      continue;
    }
    TEdit& e = edits_[static_cast<size_t>(found)];
    if (e.at < 0) {
      e.at = i++;
    } else if (e.unique) {
      head.Delete(i);
    } else {
      ++i;
    }
  }
  // The new lines go behind the last one and the closing empty line after
  // them: one move each, where an insert before the end moves that line too.
  bool appended = false;
  for (TEdit& e : edits_) {
    if (e.at >= 0) {
      if (!e.keepPresent) head.Put(e.at, std::move(e.line));
      continue;
    }
    if (!appended) head.Delete(head.Count() - 1);
    appended = true;
    head.Add(std::move(e.line));
  }
  if (appended) head.Add(std::string());
  Clear();
}

void THeadEdits::Clear() {
  // Lines no head took keep their storage for the next ones.
  for (TEdit& e : edits_) {
    if (e.line.capacity() > std::string().capacity()) TStringList::Keep(std::move(e.line));
  }
  edits_.clear();
  lengths_ = 0;
}

// The configuration's texts that the switch writes into head lines (the
// heads it forwards, its health checks) or into log lines, each named as
// the administration's pages name it. A line break in one of them would let
// whoever wrote it add head lines of their own: a settings file written
// elsewhere loses such texts at load, and the administration refuses
// control characters in all of them on save.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Classes.h"

class TDomainHandler;

struct TConfigText {
  std::string where;             // "Server name", "Domain 2 (a.example): Host replace"
  std::string* text = nullptr;   // one value ...
  TStringList* lines = nullptr;  // ... or one value a line
  bool head = false;             // the engine writes it into head lines
  // The record that cannot work without the text (a domain's name, a
  // path's path or replacement): disabled when the text is dropped.
  bool* recordEnabled = nullptr;
  const char* fallback = "";  // what a dropped single value becomes
};

// Every such text of H, in the order of the pages.
std::vector<TConfigText> ConfigTexts(TDomainHandler& h);

// Drops every head text that holds CR, LF or NUL: a single value becomes
// its fallback (its record disabled where it has one), a list loses the
// line. One event-log text per dropped value. The load runs it on the tree
// it has read, before the tree is used.
std::vector<std::string> DropLineBreakingTexts(TDomainHandler& h);

// Where the first text with a control character (any byte below 32, or
// DEL) is; "" when there is none.
std::string FirstTextWithControlChar(TDomainHandler& h);

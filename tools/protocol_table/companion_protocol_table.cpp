// Prints the node's companion protocol table as JSON: every frame layout (code, role, smallest
// command length, fields), the error codes, and the commands the node has a handler for. The Python
// client's table is compared with it (tools/tests/test_protocol_table.py).
#include <cstdio>

#include "CompanionLayouts.h"
#include "MyMesh.h"

namespace {

const char* roleName(FrameRole role) {
  switch (role) {
    case FrameRole::Command: return "command";
    case FrameRole::Reply: return "reply";
    case FrameRole::Push: return "push";
  }
  return "?";
}

const char* kindName(FieldSpec::Kind kind) {
  switch (kind) {
    case FieldSpec::FIXED: return "fixed";
    case FieldSpec::CONST: return "const";
    case FieldSpec::VARIABLE: return "variable";
    case FieldSpec::CONDITIONAL: return "conditional";
  }
  return "?";
}

void printLayout(const FrameLayout& l, bool last) {
  printf("  {\"name\": \"%s\", \"code\": %d, \"role\": \"%s\", \"min_len\": %d, \"optional_from\": %zu, "
         "\"repeat_from\": %d, \"fields\": [",
         l.name, l.code, roleName(l.role), l.min_len, l.optional_from, l.repeat_from);
  for (size_t i = 0; i < l.count; i++) {
    const FieldSpec& f = l.fields[i];
    printf("%s{\"name\": \"%s\", \"kind\": \"%s\", \"width\": %d, \"value\": %d}", i ? ", " : "", f.name,
           kindName(f.kind), f.width, f.value);
  }
  printf("]}%s\n", last ? "" : ",");
}

/// The node's command table, which is protected in the node.
struct CommandTable : MyMesh {
  static void print() {
    bool first = true;
    for (int code = 0; code < 256; code++) {
      const CmdSpec* spec = findCommand(uint8_t(code));
      if (spec == nullptr) continue;
      printf("%s{\"code\": %d, \"min_len\": %d}", first ? "" : ", ", spec->code, spec->min_len);
      first = false;
    }
  }
};

}  // namespace

int main() {
  using namespace companion_layouts;
  printf("{\"layouts\": [\n");
  size_t n = std::size(LAYOUTS);
  for (size_t i = 0; i < n; i++) printLayout(LAYOUTS[i], i + 1 == n);
  printf("], \"errors\": [");
  for (size_t i = 0; i < std::size(ERRORS); i++)
    printf("%s{\"name\": \"%s\", \"code\": %d}", i ? ", " : "", ERRORS[i].name, ERRORS[i].code);
  printf("], \"handlers\": [");
  CommandTable::print();
  printf("]}\n");
  return 0;
}

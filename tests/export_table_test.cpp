// The shared object as a host loads it: every export found by name, nothing else exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

std::set<std::string> ExpectedExports() {
  std::ifstream in(KESTROW_EXPORTS_FILE);
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

std::set<std::string> DefinedDynamicSymbols() {
  const std::string command = "nm -D --defined-only " KESTROW_LIBRARY_PATH;
  FILE* pipe = popen(command.c_str(), "r");
  std::set<std::string> names;
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const auto lastSpace = text.rfind(' ');
    names.insert(text.substr(lastSpace + 1));
  }
  pclose(pipe);
  return names;
}

TEST(ExportTable, HoldsExactlyThePublicFunctions) {
  const auto expected = ExpectedExports();
  ASSERT_EQ(expected.size(), 40u);
  EXPECT_EQ(DefinedDynamicSymbols(), expected);
}

// The move assignment is the copy assignment's own code under a second name, not a body of its
// own that calls the other through the symbol table (which a host could interpose).
TEST(ExportTable, OneBodyServesBothAssignments) {
  void* library = dlopen(KESTROW_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_EQ(dlsym(library, "_ZN8CKestrowaSEOS_"), dlsym(library, "_ZN8CKestrowaSERKS_"));
  EXPECT_NE(dlsym(library, "_ZN8CKestrowaSERKS_"), nullptr);
  dlclose(library);
}

TEST(ExportTable, EveryExportIsFoundByAHostAndTheLibraryUnloads) {
  void* library = dlopen(KESTROW_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const auto& name : ExpectedExports()) {
    EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  }
  using FortyTwo = int (*)();
  EXPECT_EQ(reinterpret_cast<FortyTwo>(dlsym(library, "_Z9fnKestrowv"))(), 42);
  EXPECT_EQ(*static_cast<int*>(dlsym(library, "nKestrow")), 0);
  ASSERT_EQ(dlclose(library), 0);
  // RTLD_NOLOAD finds the library only if it is still mapped: unloading must really unload.
  void* again = dlopen(KESTROW_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(again, nullptr) << "the library stayed loaded after dlclose";
  if (again != nullptr) dlclose(again);
}

}  // namespace

// A small tree that breaks the naming rules in the two ways the check knows, beside the
// forms it must leave alone.
#pragma once
#include <string>

struct Plain {
  int Count = 0;        // reported: a record that never leaves the process
  std::string file_name;
};

struct Wire {
  std::string FileID;   // kept: the page reads this record under its wire names
};
PELTO_JSON(Wire, FileID);

class Holder {
 public:
  void getThing();      // reported: lowerCamel
  int size() const;     // an accessor spelt like its member
  static constexpr int kLimit = 3;

 private:
  int count_ = 0;
};

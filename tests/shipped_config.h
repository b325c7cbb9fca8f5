// The configurations in configs/, read as a user's run reads them.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// configs/<name> of the source tree (VORNET_SOURCE_DIR); empty when it cannot be read.
inline std::string read_config(const std::string& name)
{
    std::ifstream in(std::string(VORNET_SOURCE_DIR) + "/configs/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

#pragma once

#include "pemrok/testing/TempDirectory.hpp"

#include <memory>
#include <string_view>

namespace pemrok::testing {

class Mount;

// This computer's pretty name (PRETTY_HOSTNAME in /etc/machine-info) as the programs of one test
// see it, for the life of the object. Only inside the private namespaces of the namespaced test
// main: /etc is covered by an overlay whose upper layer, a tmpfs of the test's, holds the file,
// so that the name can be set whether or not the machine has a machine-info of its own, and the
// machine's /etc is never written.
class PrettyHostName {
public:
    explicit PrettyHostName(std::string_view name);
    ~PrettyHostName();
    PrettyHostName(const PrettyHostName&) = delete;
    PrettyHostName& operator=(const PrettyHostName&) = delete;

private:
    TempDirectory layers_;
    std::unique_ptr<Mount> layersMount_;
    std::unique_ptr<Mount> etcMount_;
};

} // namespace pemrok::testing

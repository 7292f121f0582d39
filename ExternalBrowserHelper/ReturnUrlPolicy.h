#pragma once

#include <string>

class CLocalNames;
class WhatwgUrl;

// Which return URLs the token route may send the browser on to. A return URL comes from whoever
// made the browser ask for the token route, so any web page can choose it: it is accepted only
// when it is http or https, leads to another machine (never to this one by a localhost name, a
// loopback or unspecified address, or one of the machine's own names or addresses), and names
// the same place whether it is read alone, read as the browser reads a "Location" on the page
// that gets the redirect, or read in the escaped form that goes out.
class ReturnUrlPolicy {
public:
    // localNames are this machine's own names and addresses; they must outlive the policy.
    explicit ReturnUrlPolicy(const CLocalNames& localNames);

    // True when url may be the browser's next page; pageUrl is the URL of the page that gets the
    // redirect. The policy reads both with the WHATWG reader (Common/Base/WhatwgUrl.h), whose
    // userinfo, port and serialisation it needs besides the kind and the host.
    bool accepts(const std::string& url, const std::string& pageUrl) const;

    // The "Location" that a return URL is sent as: its host in the ASCII form, the rest as it
    // came, escaped.
    static std::string locationFor(const std::string& returnUrl);

private:
    // True when the host of parsed leads back to this machine.
    bool leadsToThisMachine(const WhatwgUrl& parsed) const;
    // True when url, read against the page as a browser reads it, and the escaped form that goes
    // out both lead where parsed does.
    static bool readsTheSameOnThePage(const std::string& url, const WhatwgUrl& parsed,
                                      const std::string& pageUrl);

    const CLocalNames& localNames;
};

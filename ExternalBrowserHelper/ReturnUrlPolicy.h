#pragma once

#include <string>

class LocalNames;
class WhatwgUrl;

// Which return URLs the token route may send the browser on to. A return URL comes from whoever
// made the browser ask for the token route, so any web page can choose it: it is accepted only
// when it is http or https, leads to another machine (never to this one by a localhost name, a
// name the local resolver answers itself, a loopback or unspecified address, or one of the
// machine's own names or addresses), and names the same place whether it is read alone, read as
// the browser reads a "Location" on the page that gets the redirect, or read in the escaped form
// that goes out.
class ReturnUrlPolicy {
public:
    // The rule that refused a URL, in the order the rules are tried.
    enum class Refusal {
        kNone,
        kUnparsable,        // not a URL to the WHATWG reader
        kScheme,            // not http or https
        kBackslash,         // a backslash before the query or fragment
        kUserName,          // a user name or password, or an "@" in the authority
        kLoopbackAddress,   // a loopback or unspecified address
        kLocalName,         // a name of this machine, or one its resolver answers itself
        kLocalAddress,      // one of the addresses of this machine's interfaces
        kReadsDifferently,  // leads elsewhere when read against the page, or once escaped
    };

    // localNames are this machine's own names and addresses; they must outlive the policy.
    explicit ReturnUrlPolicy(const LocalNames& localNames);

    // Why url may not be the browser's next page, kNone when it may; pageUrl is the URL of the
    // page that gets the redirect. The policy reads both with the WHATWG reader
    // (Common/Base/WhatwgUrl.h), whose userinfo, port and serialisation it needs besides the kind
    // and the host.
    Refusal refusalOf(const std::string& url, const std::string& pageUrl) const;
    // True when refusalOf gives kNone.
    bool accepts(const std::string& url, const std::string& pageUrl) const;

    // What a refusal means, for the log: a phrase that follows "Return URL refused: ".
    static const char* describe(Refusal refusal);

    // The "Location" that a return URL is sent as: its host in the ASCII form, the rest as it
    // came, escaped.
    static std::string locationFor(const std::string& returnUrl);

private:
    // The rule by which the host of parsed leads back to this machine; kNone when it does not.
    Refusal thisMachineRefusal(const WhatwgUrl& parsed) const;
    // True when url, read against the page as a browser reads it, and the escaped form that goes
    // out both lead where parsed does.
    static bool readsTheSameOnThePage(const std::string& url, const WhatwgUrl& parsed,
                                      const std::string& pageUrl);

    const LocalNames& localNames;
};

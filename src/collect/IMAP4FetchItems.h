// A FETCH response read as what it is: a message number and a list of items, each a name
// and a value, so that a collector takes the UID and the mail only from the items of
// exactly those names and never from text that merely looks like them.
#pragma once
#include <string>
#include <vector>

struct CIMAP4FetchItem {
    std::string name;   // upper case, with its section and partial ("BODY[]", "BODY[TEXT]<0>")
    std::string value;  // a number, atom or list as sent; a quoted string without its quotes
    int literal = -1;   // the value is this literal of the response (its bytes are not copied)
    bool quoted = false;

    bool IsNil() const { return literal < 0 && !quoted && (value == "NIL" || value == "nil"); }
};

// Reads "* <n> FETCH (<name> <value> ...)" from a response's text, in which each literal
// stands as "{size}" at the end of its line and the literals follow in order. False when
// the response is no FETCH response; a FETCH response that does not follow the grammar,
// or names an item twice, raises CProtocolError.
bool ReadFetchItems(const std::string& text, std::size_t literals, unsigned& number,
                    std::vector<CIMAP4FetchItem>& items);

// The item of exactly this name (upper case), or null.
const CIMAP4FetchItem* FindFetchItem(const std::vector<CIMAP4FetchItem>& items, const char* name);

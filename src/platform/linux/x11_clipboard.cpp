/*
 * Reads X11 selections and serves the clipboard from one event thread. Each public read fixes a
 * deadline and hands a lambda to that thread, where the Impl methods do the Xlib work. Reads go
 * through convert, which asks the selection's owner for one target and collects the answer whole
 * or in pieces. Writes turn content into offers and claim ownership through own; from then on
 * handle answers other programs' requests out of those offers until ownership is lost. Saving
 * collects all content formats under a size limit and falls back to the text or image alone.
 */
#include "platform/linux/x11_clipboard.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <string_view>

#include "platform/linux/text_encoding.h"
#include "platform/linux/x11_event_thread.h"
#include "platform/linux/x11_headers.h"
#include "util/encoding.h"

namespace nelta {
namespace {

using Clock = std::chrono::steady_clock;

// Size of one outgoing piece. It does not decide whether a transfer is split; max_property does.
constexpr size_t kIncrChunk = 64 * 1024;

// These reasons steer the code as well as inform the user: read_text, read_formats and save's
// fallback depend on which one convert reports. A new failure path in convert has to pick the one
// whose handling fits.
constexpr const char* kNoAnswer = "no answer in time";
constexpr const char* kNotOffered = "not offered";
constexpr const char* kTooLarge = "too large";

struct Atoms {
    Atom clipboard, targets, timestamp, multiple, incr, utf8, text, text_plain_utf8, text_plain,
        png, uri_list, transfer, time_probe, integer, atom;
};

// The initialisers follow the field order of Atoms. All fields have the same type, so a swapped
// pair would compile and quietly request the wrong target. Passing False lets the server create
// names it does not know yet.
Atoms intern_atoms(Display* d) {
    const auto a = [d](const char* name) { return XInternAtom(d, name, False); };
    return Atoms{a("CLIPBOARD"),
                 a("TARGETS"),
                 a("TIMESTAMP"),
                 a("MULTIPLE"),
                 a("INCR"),
                 a("UTF8_STRING"),
                 a("TEXT"),
                 a("text/plain;charset=utf-8"),
                 a("text/plain"),
                 a("image/png"),
                 a("text/uri-list"),
                 a("NELTA_TRANSFER"),
                 a("NELTA_TIME"),
                 XA_INTEGER,
                 XA_ATOM};
}

// A whole property's value; type None when the property does not exist.
struct PropertyValue {
    Atom type = None;
    int format = 0;
    std::string bytes;  // 32-bit items as Xlib returns them (longs)
    unsigned long items = 0;
};

// Reads in rounds until the server reports nothing left, and deletes the property only after the
// last round. An Xlib failure gives the same empty value as a missing property. Deletion is left
// to the caller's choice because in an incremental transfer it is a signal to the owner.
PropertyValue read_property(Display* display, Window window, Atom property, bool remove) {
    PropertyValue value;
    long offset = 0;
    while (true) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, property, offset, 1 << 20, False, AnyPropertyType,
                               &type, &format, &items, &after, &data) != Success) {
            if (data) XFree(data);
            return PropertyValue{};
        }
        value.type = type;
        value.format = format;
        if (data && items > 0) {
            // Xlib hands out 32-bit items as longs, which take 8 bytes each on 64-bit Linux, so
            // the buffer size cannot be taken from format alone.
            const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
            value.bytes.append(reinterpret_cast<const char*>(data), items * unit);
            value.items += items;
            // The offset counts 32-bit units of the property, not bytes of our buffer. A full
            // round of 4194304 8-bit items advances it by 1048576, exactly the length requested.
            offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
        }
        if (data) XFree(data);
        // The test for zero items prevents an endless loop when a round brings no progress.
        if (after == 0 || type == None || items == 0) break;
    }
    if (remove) XDeleteProperty(display, window, property);
    return value;
}

// A value that is not in 32-bit items gives an empty list, not an error. The items are copied with
// memcpy because a string's bytes are not promised to be aligned for long.
std::vector<Atom> atoms_of(const PropertyValue& value) {
    std::vector<Atom> out;
    if (value.format != 32) return out;
    for (unsigned long i = 0; i < value.items; ++i) {
        long item = 0;
        std::memcpy(&item, value.bytes.data() + i * sizeof(long), sizeof item);
        out.push_back(static_cast<Atom>(item));
    }
    return out;
}

// Expects valid UTF-8. Each character that Latin-1 cannot hold becomes one question mark, whatever
// its length in bytes.
std::string utf8_to_latin1(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            // C3 A9 gives (3 << 6) | 0x29 = 0xE9, which fits in one byte. C5 93 gives 0x153, which
            // does not, and becomes a question mark.
            const unsigned code =
                ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            out.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
            i += 2;
        } else {
            out.push_back('?');
            ++i;
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

// Some owners include a terminating NUL in their text; everything from the first one on is
// dropped.
std::string up_to_nul(std::string text) {
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

// Targets that ask the owner to do something (DELETE, INSERT_*, SAVE_TARGETS) or describe the owner
// or the selection itself rather than its content; none of them is content to keep and offer again.
bool is_pseudo_target(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kPseudo = {
        "TARGETS",     "MULTIPLE",      "TIMESTAMP", "DELETE",  "SAVE_TARGETS", "LENGTH",
        "LIST_LENGTH", "CLIENT_WINDOW", "HOST_NAME", "PROCESS", "TASK",         "OWNER_OS"};
    return name.starts_with("INSERT_") ||
           std::find(kPseudo.begin(), kPseudo.end(), name) != kPseudo.end();
}

std::string atom_name(Display* display, Atom atom) {
    // None is not a valid atom to look up, so it is answered here without asking the server.
    if (atom == None) return {};
    const std::unique_ptr<char, int (*)(void*)> name(XGetAtomName(display, atom), XFree);
    return name ? std::string(name.get()) : std::string();
}

// The pointer refers into the vector and is good only until the vector is changed or moved from.
const ClipboardFormat* find_format(const std::vector<ClipboardFormat>& formats,
                                   std::string_view name) {
    const auto it = std::find_if(formats.begin(), formats.end(),
                                 [&](const ClipboardFormat& f) { return f.name == name; });
    return it == formats.end() ? nullptr : &*it;
}

// The whole set with its text (as the text reader would decode it) else its image summed up.
ClipboardContent summed_up(std::vector<ClipboardFormat> formats) {
    ClipboardContent content;
    // In order of preference: the first format present supplies the text, even if it is empty, and
    // the image is then not considered.
    for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
        if (const ClipboardFormat* f = find_format(formats, name)) {
            content.kind = ClipboardContent::Kind::Text;
            content.text =
                up_to_nul(f->type == "STRING" ? latin1_to_utf8(f->data) : valid_utf8(f->data));
            break;
        }
    }
    if (content.kind == ClipboardContent::Kind::Empty) {
        if (const ClipboardFormat* f = find_format(formats, "image/png")) {
            content.kind = ClipboardContent::Kind::Image;
            content.png.assign(f->data.begin(), f->data.end());
        }
    }
    // Has to come last, because f above points into formats.
    content.formats = std::move(formats);
    return content;
}

// What we serve for one target while we own CLIPBOARD.
struct Offer {
    Atom target;
    // May differ from the target: TEXT, for one, is served with type UTF8_STRING.
    Atom type;
    std::string data;
};

// Every target the owner offered, read so far; over_limit when they did not all fit.
struct ReadFormats {
    std::vector<ClipboardFormat> formats;
    bool over_limit = false;
};

// An outgoing transfer too large for one property, sent in pieces as the requestor deletes them.
struct IncrTransfer {
    Window requestor;
    Atom property;
    Atom type;
    // A copy of its own, so a running transfer can finish even after we lose the clipboard and the
    // offers are dropped.
    std::string data;
    size_t offset = 0;
};

}  // namespace

std::vector<std::string> paths_from_uri_list(const std::string& uri_list) {
    std::vector<std::string> paths;
    std::istringstream lines(uri_list);
    std::string line;
    while (std::getline(lines, line)) {
        // The format ends its lines with CR LF and getline removes only the LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#' || line.rfind("file://", 0) != 0) continue;
        std::string rest = line.substr(7);
        const auto slash = rest.find('/');
        if (slash == std::string::npos) continue;
        const std::string host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") continue;  // another machine's file
        paths.push_back(percent_decode(rest.substr(slash), PlusSign::Plus));
    }
    return paths;
}

struct X11Clipboard::Impl {
    // The thread is the last member and so is constructed last: the fields that setup and handle
    // use already have their initial values when these callbacks can first run.
    explicit Impl(size_t limit)
        : save_limit(limit),
          thread([this](Display* display) { setup(display); },
                 [this](Display* display, XEvent& event) { handle(display, event); }) {}

    // ----- on the clipboard thread -----

    void setup(Display* display) {
        atoms = intern_atoms(display);
        transfer = atoms.transfer;
        // A tiny window placed off screen and not mapped here. It serves as the selection owner,
        // as the requestor for our own reads and as the holder of the transfer properties.
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
        // Both server_time and the incremental reads wait for PropertyNotify on this window;
        // without this mask they would run into their timeouts.
        XSelectInput(display, window, PropertyChangeMask);
        int error_base = 0;
        if (XFixesQueryExtension(display, &fixes_event_base, &error_base)) {
            // Covers a new owner as well as an owner that vanishes because its window or its
            // connection closed, so a clipboard emptied that way is counted too.
            XFixesSelectSelectionInput(display, DefaultRootWindow(display), atoms.clipboard,
                                       XFixesSetSelectionOwnerNotifyMask |
                                           XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
            tracking = true;
        }
        // XMaxRequestSize counts units of 4 bytes; 1024 bytes are left for the request itself. A
        // server limit of 65535 gives 262140 - 1024 = 261116 bytes.
        max_property = static_cast<size_t>(XMaxRequestSize(display)) * 4 - 1024;
        XFlush(display);
    }

    void handle(Display* display, XEvent& event) {
        // Extension events have no fixed number, only an offset from a base learned at run time,
        // so they cannot be a case of the switch. The base means something only when tracking is
        // set.
        if (tracking && event.type == fixes_event_base + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (notify.selection == atoms.clipboard) ++changes;
            return;
        }
        switch (event.type) {
            case SelectionRequest:
                serve(display, event.xselectionrequest);
                break;
            case SelectionClear:
                if (event.xselectionclear.selection == atoms.clipboard) {
                    owned.reset();  // someone else's now
                }
                break;
            case PropertyNotify:
                // A requestor deletes the property once it has taken a piece, which asks for the
                // next one. Our own writes raise PropertyNewValue and must not advance the
                // transfer.
                if (event.xproperty.state == PropertyDelete)
                    continue_incr(display, event.xproperty);
                break;
            default:
                break;
        }
    }

    std::vector<Atom> offered_targets() const {
        // These two are answered by convert_owned itself and have no Offer.
        std::vector<Atom> targets{atoms.targets, atoms.timestamp};
        if (!owned) return targets;
        for (const Offer& offer : *owned) targets.push_back(offer.target);
        return targets;
    }

    // Our content in the requested form; none when we do not have it.
    std::optional<std::pair<Atom, std::string>> convert_owned(Atom target) const {
        if (target == atoms.targets) {
            std::string bytes;
            for (Atom a : offered_targets()) {
                // Format 32 data passes through Xlib as an array of longs, so each atom is widened
                // before its bytes are appended.
                const long item = static_cast<long>(a);
                bytes.append(reinterpret_cast<const char*>(&item), sizeof item);
            }
            return std::pair{XA_ATOM, bytes};
        }
        if (target == atoms.timestamp) {
            // The time at which own took the clipboard, as the TIMESTAMP target requires.
            const long item = static_cast<long>(owned_since);
            return std::pair{XA_INTEGER,
                             std::string(reinterpret_cast<const char*>(&item), sizeof item)};
        }
        if (!owned) return std::nullopt;
        const auto it = std::find_if(owned->begin(), owned->end(),
                                     [&](const Offer& offer) { return offer.target == target; });
        if (it == owned->end()) return std::nullopt;
        return std::pair{it->type, it->data};
    }

    // The targets we serve for saved content: all its formats as they came, else its text in
    // the usual text forms, else its image.
    std::vector<Offer> offers_for(Display* display, const ClipboardContent& content) const {
        std::vector<Offer> offers;
        // Saved formats take precedence over text and png, so content meant to be served as plain
        // text must have formats empty; save and set_text both see to that.
        if (!content.formats.empty()) {
            for (const ClipboardFormat& format : content.formats) {
                // Without a name there is no target to offer. A missing type, by contrast, falls
                // back to the target itself.
                if (format.name.empty()) continue;
                const Atom target = XInternAtom(display, format.name.c_str(), False);
                const Atom type =
                    format.type.empty() ? target : XInternAtom(display, format.type.c_str(), False);
                offers.push_back(Offer{target, type, format.data});
            }
        } else if (content.kind == ClipboardContent::Kind::Text) {
            // Empty text still yields offers. So set_text with an empty string owns the clipboard
            // and serves nothing but empty text, whereas content without kind or formats yields no
            // offers and makes restore release the clipboard.
            for (Atom a : {atoms.utf8, atoms.text_plain_utf8})
                offers.push_back(Offer{a, a, content.text});
            offers.push_back(Offer{atoms.text, atoms.utf8, content.text});
            offers.push_back(Offer{atoms.text_plain, atoms.text_plain, content.text});
            offers.push_back(Offer{XA_STRING, XA_STRING, utf8_to_latin1(content.text)});
        } else if (content.kind == ClipboardContent::Kind::Image) {
            offers.push_back(
                Offer{atoms.png, atoms.png, std::string(content.png.begin(), content.png.end())});
        }
        return offers;
    }

    void serve(Display* display, const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // None tells the requestor that the conversion was refused. It stays that way unless data
        // has been written below, and the reply is sent in either case so that the requestor does
        // not wait in vain.
        reply.property = None;
        // Older clients may name no property; by convention the target atom then serves as the
        // property.
        const Atom property = request.property == None ? request.target : request.property;

        if (request.selection == atoms.clipboard && request.owner == window && owned) {
            if (auto converted = convert_owned(request.target)) {
                const auto& [type, data] = *converted;
                // Follows from the type alone. convert applies the same rule to our own content,
                // and the two must stay in step.
                const int format = (type == XA_ATOM || type == XA_INTEGER) ? 32 : 8;
                if (format == 8 && data.size() > max_property) {
                    // Too large for one request: announce INCR and send pieces as they are taken.
                    XSelectInput(display, request.requestor, PropertyChangeMask);
                    // The announcement carries the size as one 32-bit item. Property events on the
                    // requestor's window were selected just before, so that its deletion of this
                    // announcement cannot be missed.
                    const long size = static_cast<long>(data.size());
                    XChangeProperty(display, request.requestor, property, atoms.incr, 32,
                                    PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                                    1);
                    incr.push_back(IncrTransfer{request.requestor, property, type, data, 0});
                } else {
                    // Counted in items, not bytes: three atoms are 24 bytes on a 64-bit system but
                    // 3 items.
                    const int items =
                        static_cast<int>(format == 32 ? data.size() / sizeof(long) : data.size());
                    XChangeProperty(display, request.requestor, property, type, format,
                                    PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(data.data()), items);
                }
                reply.property = property;
            }
        }
        // Sent only after the property is written, because the requestor reads it as soon as this
        // event arrives.
        XSendEvent(display, request.requestor, False, NoEventMask,
                   reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    void continue_incr(Display* display, const XPropertyEvent& event) {
        auto it = std::find_if(incr.begin(), incr.end(), [&](const IncrTransfer& t) {
            return t.requestor == event.window && t.property == event.atom;
        });
        if (it == incr.end()) return;
        // 300000 bytes go out as four pieces of 65536 and one of 37856. The deletion after that
        // leaves size 0, and the empty piece written then marks the end. The first piece answers
        // the deletion of the announcement itself.
        const size_t size = std::min(kIncrChunk, it->data.size() - it->offset);
        XChangeProperty(display, it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                        static_cast<int>(size));
        it->offset += size;
        if (size == 0) {
            // The empty piece ends the transfer.
            XSelectInput(display, it->requestor, NoEventMask);
            incr.erase(it);
        }
        XFlush(display);
    }

    // Asks the selection's owner for `target`; the value and its type, or the reason. A value
    // larger than `limit` bytes fails as too large, without transferring the rest.
    Result<PropertyValue> convert(Display* display, Atom selection, Atom target,
                                  Clock::time_point deadline,
                                  size_t limit = std::numeric_limits<size_t>::max()) {
        // We own the clipboard ourselves, so the answer comes straight from the offers, with no
        // request through the server. The limit and the error reasons are the same as for another
        // owner.
        if (selection == atoms.clipboard && XGetSelectionOwner(display, selection) == window) {
            auto local = convert_owned(target);
            if (!local) return fail(kNotOffered);
            if (local->second.size() > limit) return fail(kTooLarge);
            PropertyValue value;
            value.type = local->first;
            value.format = (local->first == XA_ATOM || local->first == XA_INTEGER) ? 32 : 8;
            value.bytes = local->second;
            value.items =
                value.format == 32 ? value.bytes.size() / sizeof(long) : value.bytes.size();
            return value;
        }
        // Kept apart from "not offered": read_text goes on to try other targets after that reason,
        // which would be pointless without an owner.
        if (XGetSelectionOwner(display, selection) == None) return fail("empty");
        // Removes any leftover value, so that what is read later can only have been written after
        // this point.
        XDeleteProperty(display, window, transfer);
        XConvertSelection(display, selection, target, transfer, window, CurrentTime);
        XFlush(display);
        const auto notified = thread.wait_for(
            [&](const XEvent& e) {
                // Matching the selection and target as well as the window passes over a late reply
                // to an earlier request for something else.
                return e.type == SelectionNotify && e.xselection.requestor == window &&
                       e.xselection.selection == selection && e.xselection.target == target;
            },
            deadline);
        if (!notified) {
            abandon_transfer(display);
            return fail(kNoAnswer);
        }
        if (notified->xselection.property == None) return fail(kNotOffered);
        // Left in place for an incremental transfer: deleting it is what starts the pieces.
        PropertyValue value = read_property(display, window, transfer, false);
        if (value.type != atoms.incr) {
            XDeleteProperty(display, window, transfer);
            // Such a value has already arrived in full; here the limit only decides whether it is
            // kept.
            if (value.bytes.size() > limit) return fail(kTooLarge);
            return value;
        }

        // Incremental transfer: its announced size is a lower bound; each new value is the next
        // piece; an empty piece is the end.
        long announced = 0;
        // A missing or odd announcement leaves the size at 0, and the running total below enforces
        // the limit instead.
        if (value.format == 32 && value.items > 0)
            std::memcpy(&announced, value.bytes.data(), sizeof announced);
        if (announced > 0 && static_cast<unsigned long>(announced) > limit) {
            // The property is deliberately not deleted, since that would start the pieces.
            abandon_transfer(display);
            return fail(kTooLarge);
        }
        // This deletion tells the owner to write the first piece.
        XDeleteProperty(display, window, transfer);
        XFlush(display);
        PropertyValue whole;
        while (true) {
            // The one deadline covers the whole transfer and is not extended for each piece, so a
            // slow owner cannot hold the thread beyond it.
            const auto piece = thread.wait_for(
                [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window &&
                           e.xproperty.atom == transfer && e.xproperty.state == PropertyNewValue;
                },
                deadline);
            if (!piece) {
                abandon_transfer(display);
                return fail(kNoAnswer);
            }
            // Reading with removal also asks the owner for the next piece.
            PropertyValue part = read_property(display, window, transfer, true);
            // A notification may be older than our last deletion, such as the one raised by the
            // announcement itself. The property is then gone and we wait on; treating this as the
            // empty piece would end the transfer too early.
            if (part.type == None) continue;
            whole.type = part.type;
            whole.format = part.format;
            if (part.items == 0) return whole;
            whole.bytes += part.bytes;
            whole.items += part.items;
            // The announced size is only a lower bound, so the sum is checked after every piece.
            if (whole.bytes.size() > limit) {
                abandon_transfer(display);
                return fail(kTooLarge);
            }
        }
    }

    // An owner whose transfer we stop waiting for may still write into its property, and would
    // go on with an incremental one whenever that property is deleted; later transfers use a fresh
    // property so those pieces cannot mix into their answers.
    void abandon_transfer(Display* display) {
        // The counter makes each name new: the first abandoned transfer switches to
        // NELTA_TRANSFER_1, the next to NELTA_TRANSFER_2.
        const std::string name = "NELTA_TRANSFER_" + std::to_string(++abandoned_transfers);
        transfer = XInternAtom(display, name.c_str(), False);
    }

    Result<std::vector<Atom>> targets(Display* display, Atom selection,
                                      Clock::time_point deadline) {
        auto value = convert(display, selection, atoms.targets, deadline);
        if (!value) return fail(value.error());
        return atoms_of(*value);
    }

    Result<std::string> read_text(Display* display, Atom selection, Clock::time_point deadline) {
        auto offered = targets(display, selection, deadline);
        // Only "not offered" leads to the fallback below. An empty selection or a missed deadline
        // would fail the same way for each target.
        if (!offered && offered.error() != kNotOffered) return fail(offered.error());
        // An owner that lists no targets may still convert; try the usual text forms in order.
        const std::vector<Atom> all = offered ? *offered : std::vector<Atom>{atoms.utf8, XA_STRING};
        // The UTF-8 forms come first because STRING can hold Latin-1 only. A target that is
        // refused or comes back in the wrong format gives way to the next one.
        for (Atom target : {atoms.utf8, atoms.text_plain_utf8, XA_STRING}) {
            if (std::find(all.begin(), all.end(), target) == all.end()) continue;
            auto value = convert(display, selection, target, deadline);
            if (!value) {
                if (value.error() == kNotOffered) continue;
                return fail(value.error());
            }
            if (value->format != 8) continue;
            // Decodes by the type that came back, which need not be the target requested.
            if (value->type == XA_STRING) return up_to_nul(latin1_to_utf8(value->bytes));
            return up_to_nul(valid_utf8(value->bytes));
        }
        return fail(kNotOffered);
    }

    Result<std::string> read_binary(Display* display, Atom target, Clock::time_point deadline) {
        auto offered = targets(display, atoms.clipboard, deadline);
        if (!offered) return fail(offered.error());
        // Unlike read_text, this insists on the owner's list: without one, or with the target
        // missing from it, no conversion is tried.
        if (std::find(offered->begin(), offered->end(), target) == offered->end())
            return fail(kNotOffered);
        auto value = convert(display, atoms.clipboard, target, deadline);
        if (!value) return fail(value.error());
        return value->bytes;
    }

    // Every target the clipboard's owner offers that holds content, in the owner's order, until
    // they pass save_limit together. The text and image forms are read first, so a deadline or
    // the limit reached later still leaves what a plain save keeps. Fails when no list comes.
    Result<ReadFormats> read_formats(Display* display, Clock::time_point deadline) {
        auto offered = targets(display, atoms.clipboard, deadline);
        if (!offered) return fail(offered.error());
        std::vector<std::pair<size_t, Atom>> order;  // position in the owner's list, target
        for (size_t i = 0; i < offered->size(); ++i) {
            const Atom target = (*offered)[i];
            // A target listed twice is read once and keeps its first position.
            const bool seen = std::any_of(order.begin(), order.end(),
                                          [&](const auto& o) { return o.second == target; });
            if (target != None && !seen) order.emplace_back(i, target);
        }
        // Stable, so the owner's order survives within both groups. A list of text/html,
        // UTF8_STRING, image/png is read as UTF8_STRING, image/png, text/html; the positions let
        // the sort below restore the original order.
        std::stable_partition(order.begin(), order.end(), [&](const auto& o) {
            return o.second == atoms.utf8 || o.second == atoms.text_plain_utf8 ||
                   o.second == XA_STRING || o.second == atoms.png;
        });

        ReadFormats read;
        std::vector<std::pair<size_t, ClipboardFormat>> kept;
        size_t total = 0;
        for (const auto& [position, target] : order) {
            std::string name = atom_name(display, target);
            if (name.empty() || is_pseudo_target(name)) continue;
            // The subtraction cannot wrap, because convert returns nothing larger than the limit
            // it was given. With a limit of 100 and 60 bytes kept, the next value may have 40; one
            // of 50 sets over_limit and ends the loop.
            auto value = convert(display, atoms.clipboard, target, deadline, save_limit - total);
            if (!value) {
                if (value.error() == kTooLarge) {
                    read.over_limit = true;
                    break;
                }
                // What was read before the deadline is still returned, without over_limit being
                // set.
                if (value.error() == kNoAnswer) break;  // past the deadline, so are all the rest
                continue;                               // this target alone failed
            }
            // 16- and 32-bit items are windows, atoms and times of the owner, not content.
            if (value->type == None || value->format != 8) continue;
            total += value->bytes.size();
            kept.emplace_back(position,
                              ClipboardFormat{std::move(name), atom_name(display, value->type),
                                              std::move(value->bytes)});
        }
        std::sort(kept.begin(), kept.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& entry : kept) read.formats.push_back(std::move(entry.second));
        return read;
    }

    // The text if any, else the image, read on their own.
    ClipboardContent read_text_or_image(Display* display, Clock::time_point deadline) {
        ClipboardContent saved;
        // The image gets only the time the text attempt has left. If neither can be read, the
        // content stays empty and the reason is lost.
        if (auto text = read_text(display, atoms.clipboard, deadline)) {
            saved.kind = ClipboardContent::Kind::Text;
            saved.text = std::move(text).value();
        } else if (auto png = read_binary(display, atoms.png, deadline)) {
            saved.kind = ClipboardContent::Kind::Image;
            saved.png.assign(png->begin(), png->end());
        }
        return saved;
    }

    ClipboardContent save(Display* display, Clock::time_point deadline) {
        if (auto read = read_formats(display, deadline)) {
            ClipboardContent saved = summed_up(std::move(read->formats));
            // A set cut short by the deadline also counts as good here, since over_limit is not
            // set.
            if (!read->over_limit && !saved.formats.empty()) return saved;
            // Over the limit: only the text or image, which were read first.
            if (read->over_limit && saved.kind != ClipboardContent::Kind::Empty) {
                // Cleared because offers_for would otherwise serve this partial set instead of the
                // text or image.
                saved.formats.clear();
                return saved;
            }
        }
        // Reached when no list came, when no format could be kept, or when the limit was hit
        // before any text or image was read. These reads pass no limit, so a single text larger
        // than save_limit is still saved.
        return read_text_or_image(display, deadline);
    }

    // A server timestamp, from an empty append to our own window's property.
    Time server_time(Display* display) {
        // Appending zero bytes changes nothing in the property but still raises PropertyNotify,
        // whose time field is what we are after.
        XChangeProperty(display, window, atoms.time_probe, XA_STRING, 8, PropModeAppend, nullptr,
                        0);
        XFlush(display);
        const auto event = thread.wait_for(
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window &&
                       e.xproperty.atom == atoms.time_probe;
            },
            Clock::now() + std::chrono::seconds(1));
        // CurrentTime is the fallback if the server does not answer within the second.
        return event ? event->xproperty.time : CurrentTime;
    }

    // Takes the clipboard with these offers or, given none, leaves it without an owner, even if
    // another program held it.
    Status own(Display* display, std::optional<std::vector<Offer>> offers) {
        const Time time = server_time(display);
        if (!offers) {
            owned.reset();
            XSetSelectionOwner(display, atoms.clipboard, None, time);
        } else {
            owned = std::move(offers);
            owned_since = time;
            XSetSelectionOwner(display, atoms.clipboard, window, time);
            // XSetSelectionOwner reports no failure, and the server ignores a request whose time
            // is older than the last change of owner. Asking who owns the clipboard is the only
            // way to know; on failure the offers are dropped, as we must not serve them.
            if (XGetSelectionOwner(display, atoms.clipboard) != window) {
                owned.reset();
                return fail("the clipboard could not be taken");
            }
        }
        // Count our own change before returning where the server has already announced it.
        XSync(display, False);
        thread.drain();
        return {};
    }

    // ----- shared -----

    Atoms atoms{};
    Window window = None;
    int fixes_event_base = 0;
    bool tracking = false;
    // Largest value in bytes that serve writes in one piece.
    size_t max_property = 0;
    const size_t save_limit;
    Atom transfer = None;  // the property other owners' answers arrive in
    uint64_t abandoned_transfers = 0;
    std::optional<std::vector<Offer>> owned;  // what we serve while we own CLIPBOARD
    Time owned_since = CurrentTime;
    // Transfers in progress, identified by requestor window and property; each is removed when its
    // empty piece is written.
    std::vector<IncrTransfer> incr;
    // Atomic because change_count reads it on the caller's thread while handle increments it on
    // the clipboard thread.
    std::atomic<uint64_t> changes{1};  // 0 would mean "not tracked"
    // Last: the thread ends before the members it uses go away.
    x11::EventThread thread;
};

X11Clipboard::X11Clipboard(size_t save_limit) : impl_(std::make_unique<Impl>(save_limit)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
X11Clipboard::~X11Clipboard() = default;

namespace {
// Callers compute this before handing over their lambda, so time spent waiting for the clipboard
// thread counts against the timeout.
Clock::time_point after(std::chrono::milliseconds timeout) {
    return Clock::now() + timeout;
}
constexpr const char* kNoDisplay = "no X display";
}  // namespace

Result<std::string> X11Clipboard::text(std::chrono::milliseconds timeout) {
    const auto deadline = after(timeout);
    return impl_->thread.call<Result<std::string>>([&](Display* display) -> Result<std::string> {
        if (!display) return fail(kNoDisplay);
        auto text = impl_->read_text(display, impl_->atoms.clipboard, deadline);
        if (!text) return fail("no text on the clipboard (" + text.error() + ")");
        return text;
    });
}

Result<std::vector<uint8_t>> X11Clipboard::image_png(std::chrono::milliseconds timeout) {
    const auto deadline = after(timeout);
    return impl_->thread.call<Result<std::vector<uint8_t>>>(
        [&](Display* display) -> Result<std::vector<uint8_t>> {
            if (!display) return fail(kNoDisplay);
            auto bytes = impl_->read_binary(display, impl_->atoms.png, deadline);
            if (!bytes) return fail("no image on the clipboard (" + bytes.error() + ")");
            return std::vector<uint8_t>(bytes->begin(), bytes->end());
        });
}

Result<std::vector<std::string>> X11Clipboard::files(std::chrono::milliseconds timeout) {
    const auto deadline = after(timeout);
    return impl_->thread.call<Result<std::vector<std::string>>>(
        [&](Display* display) -> Result<std::vector<std::string>> {
            if (!display) return fail(kNoDisplay);
            auto list = impl_->read_binary(display, impl_->atoms.uri_list, deadline);
            if (!list) return fail("no files on the clipboard (" + list.error() + ")");
            auto paths = paths_from_uri_list(*list);
            // A list with only remote or non-file entries is reported as having no files, not as
            // an empty success.
            if (paths.empty()) return fail("no files on the clipboard");
            return paths;
        });
}

Result<std::string> X11Clipboard::primary_text(std::chrono::milliseconds timeout) {
    const auto deadline = after(timeout);
    return impl_->thread.call<Result<std::string>>([&](Display* display) -> Result<std::string> {
        if (!display) return fail(kNoDisplay);
        // The primary selection has no shortcut for our own content in convert; it is asked of its
        // owner like any other program's.
        auto text = impl_->read_text(display, XA_PRIMARY, deadline);
        if (!text) return fail("nothing selected (" + text.error() + ")");
        return text;
    });
}

uint64_t X11Clipboard::change_count() {
    // Does not go through the event thread, so it returns at once. The count also rises for our
    // own writes, and only a difference between two values has a meaning.
    return impl_->tracking ? impl_->changes.load() : 0;
}

ClipboardContent X11Clipboard::save(std::chrono::milliseconds timeout) {
    const auto deadline = after(timeout);
    return impl_->thread.call<ClipboardContent>([&](Display* display) {
        // Without a display the result looks the same as an empty clipboard.
        return display ? impl_->save(display, deadline) : ClipboardContent{};
    });
}

Status X11Clipboard::restore(const ClipboardContent& content) {
    return impl_->thread.call<Status>([&](Display* display) -> Status {
        if (!display) return fail(kNoDisplay);
        auto offers = impl_->offers_for(display, content);
        // Nothing to offer means the saved clipboard was empty, and that state is restored by
        // releasing ownership.
        if (offers.empty()) return impl_->own(display, std::nullopt);
        return impl_->own(display, std::move(offers));
    });
}

Status X11Clipboard::set_text(const std::string& text) {
    ClipboardContent content;
    content.kind = ClipboardContent::Kind::Text;
    content.text = text;
    return restore(content);
}

Status X11Clipboard::clear() {
    // Default content yields no offers, so restore takes its release path.
    return restore(ClipboardContent{});
}

}  // namespace nelta

// The package root: the module initialiser and the start-up body that makes
// the shared singletons in their fixed order.
#include "quorl_shared/modules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::root {

namespace {

constexpr const char *kVersion = "3.2.2";
constexpr const char *kSourceUrl = "https://github.com/quorlai/quorl-shared";

// Pages served from this machine, any port: a notebook front-end, the
// service's own pages.
constexpr const char *kLoopbackOrigins =
    R"(https?://(localhost|127(\.[0-9]{1,3}){3}|\[::1\])(:[0-9]{1,5})?)";
constexpr const char *kLoopbackNames[] = {"localhost", "127.0.0.1", "[::1]"};

// --- Host and Origin guard ---------------------------------------------------
//
// The service sits next to the user's browser, so every web page is a
// possible caller. A page of another site may neither read answers nor make
// the service store anything (its Origin is refused), and a foreign Host name
// (DNS rebinding) is refused while the service listens on loopback only.
// Requests with an admitted Origin go through the CORS middleware; the rest
// go straight on, so the common request pays one header scan.

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = (char) (c - 'A' + 'a');
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

std::string_view text_view(nb::handle s) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) native::rethrow_python();
    return std::string_view(data, (size_t) size);
}

std::string_view bytes_view(PyObject *o) {
    return std::string_view(PyBytes_AS_STRING(o), (size_t) PyBytes_GET_SIZE(o));
}

// The name part of a Host value ("name", "name:port", "[v6]:port"); empty
// when the value is malformed.
std::string host_name(std::string_view host) {
    if (host.empty()) return {};
    size_t end = host[0] == '[' ? host.find(']') : host.find(':');
    if (host[0] == '[') {
        if (end == std::string_view::npos) return {};
        ++end;
    } else if (end == std::string_view::npos) {
        end = host.size();
    }
    std::string_view port = host.substr(end);
    if (!port.empty()) {
        if (port[0] != ':' || port.size() > 6) return {};
        for (char c : port.substr(1))
            if (c < '0' || c > '9') return {};
    }
    return lower(host.substr(0, end));
}

// An Origin of the page that the request's own Host names: the service's
// own pages, under whatever name the client reached it.
bool same_origin(std::string_view origin, std::string_view host) {
    for (std::string_view scheme : {"http://", "https://"})
        if (origin.substr(0, scheme.size()) == scheme)
            return iequals(origin.substr(scheme.size()), host);
    return false;
}

// APP_HOST names this machine only: then the Host check applies.
bool is_loopback_host(std::string name) {
    name = lower(name);
    if (name.size() > 1 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (name == "localhost" ||
        (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0))
        return true;
    unsigned char addr[sizeof(in6_addr)];
    if (inet_pton(AF_INET, name.c_str(), addr) == 1) return addr[0] == 127;
    if (inet_pton(AF_INET6, name.c_str(), addr) == 1) {
        auto *a6 = reinterpret_cast<in6_addr *>(addr);
        return IN6_IS_ADDR_LOOPBACK(a6) || (IN6_IS_ADDR_V4MAPPED(a6) && addr[12] == 127);
    }
    return false;
}

// A DNS name in lower case: labels of letters, digits, '-' and '_'.
bool is_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
        if (++label > 63) return false;
    }
    return label > 0;
}

// "[v6]" in the address's one canonical spelling; empty when it is none.
std::string bracketed_v6(std::string_view text) {
    if (text.size() > 1 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // inet_pton reads up to a NUL: "[::1\0...]" is no loopback name.
    if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return {};
    std::string name(text);
    unsigned char addr[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, name.c_str(), addr) != 1 ||
        !inet_ntop(AF_INET6, addr, out, sizeof out))
        return {};
    std::string result(1, '[');
    result.append(out).push_back(']');
    return result;
}

bool is_v4_literal(const std::string &name) {
    unsigned char addr[sizeof(in_addr)];
    return name.find('\0') == std::string::npos && inet_pton(AF_INET, name.c_str(), addr) == 1;
}

// The name of a Host value as the service's names are spelled: lower case,
// IPv6 canonical, one trailing dot (the absolute form) dropped; empty when
// the value is malformed.
std::string request_host(std::string_view host) {
    std::string name = host_name(host);
    if (name.empty()) return {};
    if (name.front() == '[') return bracketed_v6(name);
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    return name;
}

std::string trimmed(std::string_view text) {
    size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
    return b == std::string_view::npos ? std::string() : lower(text.substr(b, e - b + 1));
}

// The texts of a list setting: a list or tuple of texts, or one text of
// comma-separated items (the form an environment variable takes).
std::vector<std::string> setting_items(const char *key, nb::handle value) {
    std::vector<std::string> items;
    if (value.is_none()) return items;
    if (PyUnicode_Check(value.ptr())) {
        std::string_view all = text_view(value);
        for (size_t at = 0; at <= all.size();) {
            size_t comma = std::min(all.find(',', at), all.size());
            std::string item = trimmed(all.substr(at, comma - at));
            if (!item.empty()) items.push_back(std::move(item));
            at = comma + 1;
        }
        return items;
    }
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        native::raise(PyExc_ValueError,
                      nb::str("{} must be a list of texts, such as [\"team-host.example\"]; got {!r}")
                          .format(key, value));
    for (nb::handle item : value) {
        if (!PyUnicode_Check(item.ptr()))
            native::raise(PyExc_ValueError,
                          nb::str("{} must be a list of texts; {!r} is a {}")
                              .format(key, item, nb::type_name(item.type())));
        items.push_back(trimmed(text_view(item)));
    }
    return items;
}

// One entry of APP_ALLOWED_HOSTS as the guard compares it: "*" (any Host),
// "*.domain" (any name below the domain, not the domain itself), an IP
// literal or a DNS name. Empty when the text is none of these.
std::string host_entry(std::string_view text) {
    std::string name = trimmed(text);
    if (name == "*") return name;
    bool wildcard = name.substr(0, 2) == "*.";
    if (wildcard) name.erase(0, 2);
    if (!wildcard && name.find(':') != std::string::npos) return bracketed_v6(name);
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    if (!wildcard && is_v4_literal(name)) return name;
    if (!is_dns_name(name)) return {};
    return wildcard ? "*." + name : name;
}

std::string checked_host_entry(std::string_view text) {
    std::string entry = host_entry(text);
    if (entry.empty())
        native::raise(PyExc_ValueError,
                      nb::str("APP_ALLOWED_HOSTS: {!r} is not a host name; give names such as "
                              "'team-host.example' (any port), patterns such as '*.team.example', "
                              "or '*' for any Host")
                          .format(nb::str(text.data(), text.size())));
    return entry;
}

// A Host name (as request_host gives it) against one entry of host_entry.
bool host_admitted(std::string_view name, std::string_view entry) {
    if (name.empty()) return false;
    if (entry.substr(0, 2) != "*.") return name == entry;
    std::string_view domain = entry.substr(1);   // ".domain"
    return name.size() > domain.size() &&
           name.substr(name.size() - domain.size()) == domain &&
           is_dns_name(name.substr(0, name.size() - domain.size()));
}

bool is_unspecified(const std::string &entry) { return entry == "0.0.0.0" || entry == "[::]"; }

// The names a Host header may carry: the loopback names, APP_HOST and the
// entries of APP_ALLOWED_HOSTS; None for any Host, which "*" asks for, and so
// does a non-loopback APP_HOST while no names are listed (remote access).
nb::object own_host_names(nb::handle app_host, nb::handle allowed) {
    std::vector<std::string> entries;
    for (const std::string &item : setting_items("APP_ALLOWED_HOSTS", allowed))
        entries.push_back(checked_host_entry(item));
    bool any = false;
    for (const std::string &e : entries) any = any || e == "*";
    std::string name = nb::cast<std::string>(str_of(app_host));
    if (any || (!is_loopback_host(name) && entries.empty())) return nb::none();

    std::vector<std::string> names(std::begin(kLoopbackNames), std::end(kLoopbackNames));
    std::string own = host_entry(name);
    // A name that is no name (a wildcard address, a typing slip) answers no Host.
    if (!own.empty() && own != "*" && !is_unspecified(own)) entries.insert(entries.begin(), own);
    for (const std::string &e : entries)
        if (std::find(names.begin(), names.end(), e) == names.end()) names.push_back(e);
    nb::list out;
    for (const std::string &n : names) out.append(nb::str(n.data(), n.size()));
    return nb::tuple(out);
}

// One entry of APP_ALLOWED_ORIGINS as a regular expression for the CORS
// middleware: "scheme://host[:port]", the host maybe "*.domain". Every
// literal part goes through re.escape; a port that is the scheme's default
// is dropped, as browsers drop it from Origin.
std::string origin_pattern(std::string_view text, nb::handle re_escape) {
    std::string origin = trimmed(text);
    nb::str shown(text.data(), text.size());
    if (origin == "*" || origin == "null")
        native::raise(PyExc_ValueError,
                      nb::str("APP_ALLOWED_ORIGINS cannot hold {!r}: the service admits origins "
                              "with credentials, so every origin it admits must be named; list "
                              "them, with patterns such as 'https://*.team.example'")
                          .format(shown));
    auto refuse = [&shown] {
        native::raise(PyExc_ValueError,
                      nb::str("APP_ALLOWED_ORIGINS: {!r} is not an origin; give "
                              "scheme://host[:port] such as 'https://team-host.example' or "
                              "'https://*.team.example'")
                          .format(shown));
    };
    size_t sep = origin.find("://");
    std::string scheme = origin.substr(0, sep);
    if (sep == std::string::npos || (scheme != "http" && scheme != "https")) refuse();
    std::string rest = origin.substr(sep + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty()) refuse();
    std::string host = rest, port;
    size_t colon = rest.front() == '[' ? rest.find("]:") : rest.find(':');
    if (colon != std::string::npos) {
        if (rest.front() == '[') ++colon;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stol(port) < 1 || std::stol(port) > 65535)
            refuse();
        port = std::to_string(std::stol(port));
        if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
    }
    bool wildcard = host.substr(0, 2) == "*.";
    if (wildcard) host.erase(0, 2);
    if (!wildcard && !host.empty() && host.front() == '[') {
        host = bracketed_v6(host);
        if (host.empty()) refuse();
    } else if (!is_dns_name(host) && !(!wildcard && is_v4_literal(host))) {
        refuse();
    }
    auto escaped = [&](const std::string &literal) {
        return nb::cast<std::string>(re_escape(nb::str(literal.data(), literal.size())));
    };
    std::string pattern = escaped(scheme + "://");
    if (wildcard) pattern += R"((?:[a-z0-9_-]+\.)+)";
    pattern += escaped(host);
    if (!port.empty()) pattern += escaped(":" + port);
    return pattern;
}

// The loopback origins and those of APP_ALLOWED_ORIGINS, as one expression.
std::string admitted_origins(nb::handle allowed, nb::handle re_escape) {
    std::string regex = std::string("(?:") + kLoopbackOrigins + ")";
    for (const std::string &item : setting_items("APP_ALLOWED_ORIGINS", allowed))
        regex += "|(?:" + origin_pattern(item, re_escape) + ")";
    return regex;
}

struct Headers {
    PyObject *host = nullptr, *origin = nullptr, *fetch_site = nullptr,
             *content_type = nullptr;   // bytes, borrowed
};

// First value of each header the guard reads; ASGI names are lower case.
Headers scan_headers(nb::handle scope) {
    Headers h;
    nb::object list = scope["headers"];
    nb::object fast = nb::steal(PySequence_Fast(list.ptr(), "ASGI headers must be a sequence"));
    if (!fast.is_valid()) native::rethrow_python();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = items[i];
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) continue;
        PyObject *key = PyTuple_GET_ITEM(pair, 0), *value = PyTuple_GET_ITEM(pair, 1);
        if (!PyBytes_Check(key) || !PyBytes_Check(value)) continue;
        std::string_view k = bytes_view(key);
        PyObject **slot = k == "host"             ? &h.host
                          : k == "origin"         ? &h.origin
                          : k == "sec-fetch-site" ? &h.fetch_site
                          : k == "content-type"   ? &h.content_type
                                                  : nullptr;
        if (slot && !*slot) *slot = value;
    }
    return h;
}

bool is_ip_literal(std::string_view text) {
    std::string name(text);
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

// A socket server names the address it listens on in the scope's "server"
// (no request header can change it); an in-process call (a test client, a
// direct ASGI call) names none or a made-up name. No browser can reach the
// latter, so DNS rebinding, which the Host check shuts out, needs the former.
bool over_socket(nb::handle scope) {
    static nb::handle server_key = native::interned("server");
    PyObject *server = PyDict_Check(scope.ptr())
                           ? PyDict_GetItemWithError(scope.ptr(), server_key.ptr())
                           : nullptr;
    if (!server) {
        if (PyErr_Occurred()) native::rethrow_python();
        return false;
    }
    if (!(PyTuple_Check(server) || PyList_Check(server)) || PySequence_Size(server) != 2)
        return false;
    nb::object host = nb::steal(PySequence_GetItem(server, 0));
    if (!host.is_valid()) native::rethrow_python();
    return PyUnicode_Check(host.ptr()) && is_ip_literal(text_view(host));
}

bool is_safe_method(nb::handle method) {
    for (const char *m : {"GET", "HEAD", "OPTIONS"})
        if (is_text(method, m)) return true;
    return false;
}

nb::str latin1(PyObject *bytes) {
    return nb::steal<nb::str>(
        PyUnicode_DecodeLatin1(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), nullptr));
}

// --- Form bodies ------------------------------------------------------------
//
// The framework's form parser keeps every form field that is not a file in
// memory and grows it by copying with each piece of the body it receives, on
// the event loop: one field of a few hundred megabytes holds up every other
// request for minutes. Uploads send their data as a file part, so a field
// (a url-encoded body, or a multipart part without a file name) larger than
// this is refused while the body arrives, before the parser has copied much.
constexpr long long kMaxFormFieldBytes = 1024 * 1024;
// Many fields under that bound add up in memory too: the fields that are not
// files (their part headers included) and the number of parts are bounded in
// all.
constexpr long long kMaxFormTotalBytes = 4 * kMaxFormFieldBytes;
constexpr long long kMaxFormParts = 1000;

struct FormPieces {
    nb::handle MultipartParser, parse_options_header, HTTPException;
};
FormPieces g_form;

struct FormWatch {
    enum Over { kNone, kField, kTotal, kParts };
    nb::object receive, parser;   // parser: None for a url-encoded body
    std::string header_name, header_value, field;
    bool in_file = false, watching = true;
    Over over = kNone;
    long long size = 0, total = 0, parts = 0;

    // Bytes held in memory: a part's headers, or the data of a part that is no file.
    void held(size_t n) {
        total += (long long) n;
        if (total > kMaxFormTotalBytes && over == kNone) over = kTotal;
    }
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view piece(nb::handle data, nb::handle start, nb::handle end) {
    std::string_view all = bytes_view(data.ptr());
    size_t s = nb::cast<size_t>(start), e = nb::cast<size_t>(end);
    return all.substr(s, e - s);
}

// The name and the file name of a part, from its Content-Disposition value.
void read_disposition(FormWatch &w) {
    nb::object parsed = nb::borrow(g_form.parse_options_header)(
        nb::bytes(w.header_value.data(), w.header_value.size()));
    nb::object options = parsed[1];
    w.in_file = nb::cast<bool>(options.attr("__contains__")(nb::bytes("filename")));
    nb::object name = options.attr("get")(nb::bytes("name"), nb::bytes(""));
    w.field = std::string(bytes_view(name.ptr()));
}

// The callbacks take the watch by plain pointer: the watch holds the parser,
// which holds the callbacks, and a shared owner there would make a cycle that
// no collector sees.
nb::object multipart_parser(FormWatch *w, nb::handle boundary) {
    nb::dict callbacks;
    callbacks["on_part_begin"] = nb::cpp_function([w] {
        w->in_file = false;
        w->size = 0;
        w->field.clear();
        if (++w->parts > kMaxFormParts && w->over == FormWatch::kNone) w->over = FormWatch::kParts;
    });
    callbacks["on_header_field"] = nb::cpp_function([w](nb::handle d, nb::handle s, nb::handle e) {
        std::string_view p = piece(d, s, e);
        w->held(p.size());
        if (w->over == FormWatch::kNone) w->header_name += p;
    });
    callbacks["on_header_value"] = nb::cpp_function([w](nb::handle d, nb::handle s, nb::handle e) {
        std::string_view p = piece(d, s, e);
        w->held(p.size());
        if (w->over == FormWatch::kNone) w->header_value += p;
    });
    callbacks["on_header_end"] = nb::cpp_function([w] {
        if (iequals(w->header_name, "content-disposition")) read_disposition(*w);
        w->header_name.clear();
        w->header_value.clear();
    });
    callbacks["on_part_data"] = nb::cpp_function([w](nb::handle d, nb::handle s, nb::handle e) {
        if (w->in_file) return;
        size_t n = piece(d, s, e).size();
        w->size += (long long) n;
        if (w->size > kMaxFormFieldBytes && w->over == FormWatch::kNone) w->over = FormWatch::kField;
        w->held(n);
    });
    return nb::borrow(g_form.MultipartParser)(boundary, callbacks);
}

[[noreturn]] void refuse_field(const FormWatch &w) {
    nb::object message;
    if (w.parser.is_none())
        message = nb::str("A url-encoded form body larger than {} bytes is refused; send data "
                          "as a file part of a multipart form")
                      .format(kMaxFormFieldBytes);
    else if (w.over == FormWatch::kField)
        message = nb::str("Form field {!r} holds more than {} bytes; only file parts may be larger")
                      .format(nb::str(w.field.data(), w.field.size()), kMaxFormFieldBytes);
    else if (w.over == FormWatch::kTotal)
        message = nb::str("The form's fields that are not files hold more than {} bytes in all; "
                          "send data as a file part")
                      .format(kMaxFormTotalBytes);
    else
        message = nb::str("A form of more than {} parts is refused").format(kMaxFormParts);
    native::raise_object(nb::borrow(g_form.HTTPException)("status_code"_a = 413,
                                                           "detail"_a = message));
}

native::Task watched_receive(std::shared_ptr<FormWatch> w) {
    nb::object message = co_await w->receive();
    nb::object body = message.attr("get")("body");
    if (w->watching && body.is_valid() && PyBytes_Check(body.ptr()) && PyBytes_GET_SIZE(body.ptr())) {
        if (w->parser.is_none()) {
            w->size += PyBytes_GET_SIZE(body.ptr());
            if (w->size > kMaxFormFieldBytes) w->over = FormWatch::kField;
        } else {
            try {
                w->parser.attr("write")(body);
            } catch (nb::python_error &e) {
                // A malformed body is the framework parser's to refuse.
                if (!e.matches(PyExc_Exception)) throw;
                w->watching = false;
            }
        }
    }
    if (w->over != FormWatch::kNone) refuse_field(*w);
    co_return message;
}

// The receive channel to hand on: watched for form bodies, else unchanged.
nb::object form_receive(nb::handle receive, PyObject *content_type) {
    if (!content_type) return nb::borrow(receive);
    std::string_view ct = bytes_view(content_type);
    bool multipart = starts_with_nocase(ct, "multipart/form-data");
    if (!multipart && !starts_with_nocase(ct, "application/x-www-form-urlencoded"))
        return nb::borrow(receive);
    auto w = std::make_shared<FormWatch>();
    w->receive = nb::borrow(receive);
    w->parser = nb::none();
    if (multipart) {
        nb::object options =
            nb::borrow(g_form.parse_options_header)(nb::handle(content_type))[1];
        nb::object boundary = options.attr("get")(nb::bytes("boundary"));
        // Without a boundary the framework refuses the body itself.
        if (boundary.is_none()) return nb::borrow(receive);
        w->parser = multipart_parser(w.get(), boundary);
    }
    return nb::cpp_function([w] { return native::to_python(watched_receive(w)); });
}

// ASGI middleware class: `hosts` as own_host_names gives them (None: any
// Host), `allowed_origins` as APP_ALLOWED_ORIGINS holds them; the other
// options are the CORS middleware's, used for requests with an admitted Origin.
nb::object make_guard_class(const Scope &root, nb::handle cors_middleware) {
    Scope cls = root.nested("_HostOriginGuard");
    nb::object re_compile = native::import_from("re", "compile");
    nb::object re_escape = native::import_from("re", "escape");
    nb::object JSONResponse = native::import_from("starlette.responses", "JSONResponse");
    g_form.MultipartParser = native::import_from("python_multipart", "MultipartParser").release();
    g_form.parse_options_header =
        native::import_from("python_multipart.multipart", "parse_options_header").release();
    g_form.HTTPException = native::import_from("starlette.exceptions", "HTTPException").release();

    auto refuse = [JSONResponse](int status, nb::handle message, const Args &a) {
        nb::dict body;
        body["detail"] = message;
        return JSONResponse(body, "status_code"_a = status)(a[1], a[2], a[3]);
    };

    return native::new_class(root, "_HostOriginGuard", nb::make_tuple(), [&](nb::dict ns) {
        ns["__doc__"] =
            "Refuses requests from pages of other sites and requests for foreign Host names, "
            "and form fields too large to parse.";
        ns["__init__"] =
            cls.def("__init__", [cors_middleware, re_compile, re_escape](Args &a) {
                   nb::handle self = a[0];
                   self.attr("app") = a[1];
                   nb::object hosts = nb::none();
                   if (!a[2].is_none()) {
                       nb::list names;
                       bool any = false;
                       for (const std::string &item : setting_items("APP_ALLOWED_HOSTS", a[2])) {
                           std::string entry = checked_host_entry(item);
                           any = any || entry == "*";
                           names.append(nb::str(entry.data(), entry.size()));
                       }
                       if (!any) hosts = nb::tuple(names);
                   }
                   self.attr("hosts") = hosts;
                   nb::dict cors = nb::borrow<nb::dict>(a.varkw());
                   std::string regex = admitted_origins(a[3], re_escape);
                   cors["allow_origin_regex"] = nb::str(regex.data(), regex.size());
                   self.attr("origins") = re_compile(cors["allow_origin_regex"]);
                   self.attr("cors") = cors_middleware("app"_a = a[1], **cors);
               })
                .arg("self").arg("app").kwonly("hosts").kwonly("allowed_origins", nb::tuple())
                .varkw("cors")
                .returns(nb::none())
                .build();

        // Not a coroutine: it hands back the awaitable of whichever
        // application answers, so an admitted request adds no frame.
        ns["__call__"] =
            cls.def("__call__", [refuse](Args &a) -> nb::object {
                   nb::handle self = a[0], scope = a[1];
                   nb::object app = self.attr("app");
                   if (!is_text(scope["type"], "http")) return app(a[1], a[2], a[3]);

                   Headers h = scan_headers(scope);
                   nb::object hosts = self.attr("hosts");
                   if (h.host && !hosts.is_none() && over_socket(scope)) {
                       std::string name = request_host(bytes_view(h.host));
                       bool own = false;
                       for (nb::handle n : hosts)
                           own = own || host_admitted(name, text_view(n));
                       if (!own)
                           return refuse(400,
                                         nb::str("Host {!r} is not a name of this service; it "
                                                 "answers to {}")
                                             .format(latin1(h.host), nb::str(", ").attr("join")(hosts)),
                                         a);
                   }
                   if (h.origin) {
                       nb::str origin = latin1(h.origin);
                       if (truthy(self.attr("origins").attr("fullmatch")(origin)))
                           return self.attr("cors")(a[1], form_receive(a[2], h.content_type), a[3]);
                       if (h.host && same_origin(bytes_view(h.origin), bytes_view(h.host)))
                           return app(a[1], form_receive(a[2], h.content_type), a[3]);
                       return refuse(403,
                                     nb::str("Requests from pages of {!r} are refused: only pages "
                                             "served from this machine may use this service")
                                         .format(origin),
                                     a);
                   }
                   if (h.fetch_site && bytes_view(h.fetch_site) == "cross-site" &&
                       !is_safe_method(scope["method"]))
                       return refuse(403,
                                     nb::str("Cross-site requests are refused: only pages served "
                                             "from this machine may use this service"),
                                     a);
                   return app(a[1], form_receive(a[2], h.content_type), a[3]);
               })
                .arg("self").arg("scope").arg("receive").arg("send")
                .build();
    });
}

// --- Headers of every answer ------------------------------------------------
//
// No answer is to be sniffed into another type (a text answer read as a page
// or a script), and no other site may frame a page of the service to trick a
// click on it. Stamped outside the framework's error middleware, so its own
// "Internal Server Error" carries them too.
constexpr std::pair<const char *, const char *> kAnswerHeaders[] = {
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "SAMEORIGIN"},
};

// `send` with the headers added to the start of an answer, unless the
// answer sets them itself. A new message and header list: the answer's own
// may be kept and sent again.
nb::object stamped_send(nb::object send) {
    return nb::cpp_function([send](nb::handle message) -> nb::object {
        static nb::handle type_key = native::interned("type");
        static nb::handle headers_key = native::interned("headers");
        if (!PyDict_Check(message.ptr())) return send(message);
        PyObject *type = PyDict_GetItemWithError(message.ptr(), type_key.ptr());
        if (!type && PyErr_Occurred()) native::rethrow_python();
        if (!type || !is_text(type, "http.response.start")) return send(message);
        nb::object copy = nb::steal(PyDict_Copy(message.ptr()));
        if (!copy.is_valid()) native::rethrow_python();
        PyObject *given = PyDict_GetItemWithError(message.ptr(), headers_key.ptr());
        if (!given && PyErr_Occurred()) native::rethrow_python();
        nb::list headers = given ? native::to_list(given) : nb::list();
        for (auto [name, value] : kAnswerHeaders) {
            bool present = false;
            for (nb::handle pair : headers) {
                nb::object key = pair[0];
                present = present || (PyBytes_Check(key.ptr()) && iequals(bytes_view(key.ptr()), name));
            }
            if (!present) headers.append(nb::make_tuple(nb::bytes(name), nb::bytes(value)));
        }
        copy[headers_key] = headers;
        return send(copy);
    });
}

// The framework builds its middleware stack at the first request, so that
// routes, middleware and error handlers added after import all count; the
// application's own build is wrapped, not replaced.
void stamp_answers(const Scope &root, nb::handle app_api) {
    nb::object build = app_api.attr("build_middleware_stack");
    app_api.attr("build_middleware_stack") =
        root.nested("app_api")
            .def("build_middleware_stack", [build](Args &) {
                nb::object stack = build();
                return nb::cpp_function([stack](nb::handle scope, nb::handle receive, nb::handle send) {
                    return stack(scope, receive, stamped_send(nb::borrow(send)));
                });
            })
            .build();
}

// The framework's own text for a missing first tag ("list index out of range")
// names neither the route nor the way out.
[[noreturn]] void refuse_untagged(nb::handle route) {
    nb::object methods = route.attr("methods");
    nb::object verbs = methods.is_none()
                           ? nb::str("")
                           : nb::str(" ").attr("join")(nb::module_::import_("builtins")
                                                           .attr("sorted")(methods));
    native::raise(PyExc_IndexError,
                  nb::str("Route {} {} (function {!r}) has no tags: its operation id is made "
                          "of its first tag, '-' and the function's name, so give it "
                          "tags=[...] or an operation_id")
                      .format(verbs, route.attr("path"), route.attr("name")));
}

// A server that loads the package as its application (a gunicorn or uvicorn
// worker) has set up its loggers first. The App made at import makes a server
// config, which applies the server library's default logging over them and
// empties the handler lists the host shares with the server's loggers, so that
// every line of the worker (startup, errors) would go nowhere. The loggers
// someone had set up (handlers, or no propagation) get their state back.
class HostLogging {
public:
    HostLogging() {
        nb::object logging = native::import("logging");
        nb::handle Logger = logging.attr("Logger");
        nb::dict known = nb::borrow<nb::dict>(Logger.attr("manager").attr("loggerDict"));
        for (auto [name, logger] : known) {
            if (!is_instance(logger, Logger)) continue;
            if (!truthy(logger.attr("handlers")) && truthy(logger.attr("propagate"))) continue;
            // A copy: the list itself is the one that gets emptied.
            nb::object handlers = nb::steal(PySequence_List(logger.attr("handlers").ptr()));
            if (!handlers.is_valid()) native::rethrow_python();
            saved_.append(nb::make_tuple(logger, handlers,
                                         logger.attr("level"), logger.attr("propagate"),
                                         logger.attr("disabled")));
        }
    }
    void restore() {
        for (nb::handle entry : saved_) {
            nb::handle logger = entry[0];
            logger.attr("handlers") = entry[1];
            logger.attr("setLevel")(entry[2]);
            logger.attr("propagate") = entry[3];
            logger.attr("disabled") = entry[4];
        }
    }

private:
    nb::list saved_;
};

}  // namespace

void init(nb::module_ m) {
    Scope scope("quorl_shared");

    // 1. The web framework's pieces; 2. the package's own modules, in their load order.
    constexpr native::Import kImports[] = {
        {"FastAPI", "fastapi", "FastAPI"},
        {"CORSMiddleware", "fastapi.middleware.cors", "CORSMiddleware"},
        {"APIRoute", "fastapi.routing", "APIRoute"},
        {"const", "quorl_shared.const", nullptr},
        {"App", "quorl_shared._app", "App"},
        {"Config", "quorl_shared._config", "Config"},
        {"Content", "quorl_shared._content", "Content"},
        {"Database", "quorl_shared._db", "Database"},
        {"Ui", "quorl_shared._ui._ui", "Ui"},
        {"Utilities", "quorl_shared._utilities", "Utilities"},
    };
    auto [FastAPI, CORSMiddleware, APIRoute, const_, App, Config, Content, Database, Ui,
          Utilities] = native::bind_imports(m, kImports);

    // 3-5.
    nb::str version(kVersion);
    m.attr("__version__") = version;
    nb::object config = Config();
    m.attr("CONFIG") = config;
    m.attr("ui") = Ui();

    // 6. Operation ids: first tag, "-", route name.
    nb::object unique_id =
        scope.def("_custom_generate_unique_id", [](Args &a) {
                 nb::handle route = a[0];
                 nb::object tags = route.attr("tags");
                 Py_ssize_t count = PyObject_Length(tags.ptr());
                 if (count < 0) native::rethrow_python();
                 if (count == 0) refuse_untagged(route);
                 nb::object tag = tags[0];
                 nb::str id = format_empty(tag);
                 return nb::str("{}-{}").format(id, format_empty(route.attr("name")));
             })
            .arg("route").annotate(APIRoute)
            .returns(nb::handle((PyObject *) &PyUnicode_Type))
            .build();
    m.attr("_custom_generate_unique_id") = unique_id;

    // 7. The REST application.
    nb::dict contact;
    contact["email"] = const_.attr("SUPPORT_EMAIL");
    contact["url"] = kSourceUrl;
    nb::object title = nb::str("{} REST API").format(const_.attr("PRODUCT_NAME"));
    nb::object app_api = FastAPI(
        "title"_a = title, "description"_a = const_.attr("PRODUCT_DESCRIPTION"),
        "version"_a = version, "contact"_a = contact,
        "generate_unique_id_function"_a = unique_id);
    m.attr("app_api") = app_api;

    // 8. Host and Origin guard, with CORS for the pages of this machine and
    // the origins listed; the lists are checked here, so that a wrong entry
    // fails the import rather than the first request.
    nb::object guard = make_guard_class(scope, m.attr("CORSMiddleware"));
    m.attr("_HostOriginGuard") = guard;
    nb::list star;
    star.append("*");
    nb::object origins = config.attr("APP_ALLOWED_ORIGINS");
    admitted_origins(origins, native::import_from("re", "escape"));
    app_api.attr("add_middleware")(guard,
                                   "hosts"_a = own_host_names(config.attr("APP_HOST"),
                                                              config.attr("APP_ALLOWED_HOSTS")),
                                   "allowed_origins"_a = origins,
                                   "allow_credentials"_a = true,
                                   "allow_methods"_a = star,
                                   "allow_headers"_a = nb::list(star));

    // 9. JSON answers leave labelled text/javascript; added last, so it wraps the guard.
    nb::object relabel =
        scope.def("add_content_type_header", [](Args a) -> native::Task {
                 static nb::handle headers_name = native::interned("headers");
                 static nb::handle get_name = native::interned("get");
                 static nb::handle content_type = native::interned("content-type");
                 static nb::handle empty = native::interned("");
                 static nb::handle javascript = native::interned("text/javascript; charset=utf-8");
                 nb::object response = co_await a[1](a[0]);
                 nb::object headers = response.attr(headers_name);
                 if (is_text(headers.attr(get_name)(content_type, empty), "application/json"))
                     headers[content_type] = javascript;
                 co_return response;
             })
            .arg("request").arg("call_next")
            .build();
    m.attr("add_content_type_header") = app_api.attr("middleware")("http")(relabel);
    stamp_answers(scope, app_api);

    // 10-13.
    HostLogging host_logging;
    m.attr("app") = App("api"_a = app_api, "config"_a = config);
    host_logging.restore();
    m.attr("db") = Database("config"_a = config, "version"_a = version);
    m.attr("utilities") = Utilities("app_api"_a = app_api);
    m.attr("content") = Content();

    // 14.
    nb::list all;
    for (const char *name : {"app", "app_api", "CONFIG", "content", "db", "ui", "utilities",
                             "__version__"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace quorl::root

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_quorl_shared() {
    return native::init_package(quorl::module_table());
}

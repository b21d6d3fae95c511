// SPDX-License-Identifier: MIT
// The qxf record header: the writer, the reader (one byte at a time from
// the magic through the decimal length to the name, with the C library's
// rules for the number) and the rules for the name both programs share,
// the ones a name must meet to be written among them.
#include "record.h"

#include <cstring>

namespace qxf {

namespace {

enum : byte {
    in_magic,
    in_token,       // a compact record's token, up to its SPACE
    before_number,  // whitespace before the length
    after_sign,     // a sign has been read; a digit must follow
    in_number,
    after_number,  // whitespace after the length, LF included
    in_name,
};

// The whitespace of the C library's decimal conversion, wider than font
// whitespace: vertical tab and form feed count too.
constexpr bool is_c_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

HeaderStep finish(HeaderParse& p)
{
    p.header.name[p.name_length] = '\0';
    return HeaderStep::done;
}

std::uint32_t length_value(const HeaderParse& p)
{
    // An out-of-range value saturates whatever the sign; "-" otherwise
    // negates modulo 2^32, as the standard unsigned conversion does.
    if (p.overflow)
        return UINT32_MAX;
    return p.negative ? std::uint32_t(0u - p.value) : p.value;
}

HeaderStep name_byte(HeaderParse& p, int c)
{
    if (c == end_of_input)
        return HeaderStep::incomplete_name;
    if (c == '\n' || c == '\0')
        return finish(p);
    if (p.name_length + 1 >= name_capacity)
        return HeaderStep::name_too_long;
    p.header.name[p.name_length++] = char(c);
    return HeaderStep::more;
}

}  // namespace

std::size_t write_header(char (&out)[header_capacity], std::string_view name, std::size_t length,
                         std::string_view token)
{
    char digits[20];
    std::size_t n = 0;
    do
        digits[n++] = char('0' + length % 10);
    while ((length /= 10) != 0);
    std::size_t at = record_magic.size();
    if (token.empty()) {
        std::memcpy(out, record_magic.data(), at);
    } else {
        std::memcpy(out, compact_magic.data(), at);
        std::memcpy(out + at, token.data(), token.size());
        at += token.size();
        out[at++] = ' ';
    }
    while (n > 0)
        out[at++] = digits[--n];
    out[at++] = ' ';
    std::memcpy(out + at, name.data(), name.size());
    at += name.size();
    out[at++] = '\n';
    return at;
}

void header_begin(HeaderParse& parse)
{
    parse = HeaderParse{};
    parse.state = in_magic;
}

HeaderStep header_feed(HeaderParse& p, int c)
{
    switch (p.state) {
    case in_magic:
        if (c == end_of_input)
            return p.seen == 0 ? HeaderStep::end_of_stream : HeaderStep::not_qxf;
        // The two magics differ in one byte only.
        if (byte(c) == byte(compact_magic[p.seen]) && byte(c) != byte(record_magic[p.seen]))
            p.compact = true;
        else if (byte(c) != byte(record_magic[p.seen]))
            return HeaderStep::not_qxf;
        if (++p.seen == record_magic.size())
            p.state = p.compact ? in_token : before_number;
        return HeaderStep::more;
    case in_token: {
        CharstringToken& t = p.header.token;
        if (c == ' ') {
            if (t.length == 0 || t.view() == plain_token)
                return HeaderStep::not_qxf;
            p.state = before_number;
            return HeaderStep::more;
        }
        if (c == end_of_input || !is_token_byte(byte(c)) || t.length == token_capacity)
            return HeaderStep::not_qxf;
        t.bytes[t.length++] = char(c);
        return HeaderStep::more;
    }
    case before_number:
        if (is_c_space(c))
            return HeaderStep::more;
        if (c == '+' || c == '-') {
            p.negative = c == '-';
            p.state = after_sign;
            return HeaderStep::more;
        }
        [[fallthrough]];
    case after_sign:
        if (!is_digit(c))
            return HeaderStep::incomplete_len;
        p.state = in_number;
        [[fallthrough]];
    case in_number:
        if (is_digit(c)) {
            std::uint64_t v = std::uint64_t(p.value) * 10 + unsigned(c - '0');
            if (v > UINT32_MAX)
                p.overflow = true;
            else
                p.value = std::uint32_t(v);
            return HeaderStep::more;
        }
        p.header.length = length_value(p);
        p.state = after_number;
        [[fallthrough]];
    case after_number:
        if (is_c_space(c))
            return HeaderStep::more;
        p.state = in_name;
        [[fallthrough]];
    default:
        return name_byte(p, c);
    }
}

const char* name_as_read(const char* name)
{
    while (is_c_space(static_cast<unsigned char>(*name)))
        ++name;
    return name;
}

const char* output_path(const char* name)
{
    while (*name == '/')
        ++name;
    return name;
}

std::string_view next_component(std::string_view path, std::size_t& at)
{
    for (;;) {
        while (at < path.size() && path[at] == '/')
            ++at;
        if (at == path.size())
            return {};
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view component = path.substr(at, end - at);
        at = end;
        if (component != ".")
            return component;
    }
}

bool names_no_file(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return last.empty() || last == ".";
}

bool path_is_safe(std::string_view path)
{
    std::size_t at = 0;
    for (std::string_view c; !(c = next_component(path, at)).empty();)
        if (c == "..")
            return false;
    return true;
}

NameCheck check_record_name(const char* name)
{
    std::string_view whole = name;
    if (whole.size() >= name_capacity)
        return NameCheck::too_long;
    if (whole.find('\n') != std::string_view::npos)
        return NameCheck::newline;
    if (!path_is_safe(output_path(name_as_read(name))))
        return NameCheck::unsafe;
    return NameCheck::ok;
}

}  // namespace qxf

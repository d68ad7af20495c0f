// The text renderings of a Value.
//
// A value becomes text in four contexts, each with a fixed form that exports, messages and
// stored documents depend on:
//   Value::to_display_string    the general text (Null is empty, floats shortest, strings bare)
//   format_collection_value     the text inside a list or map and of structured values (Null is
//                               NULL, floats with two decimals, strings and dates quoted)
//   format_exact_collection_value  the same with every digit of each float, for files a loader
//                               reads back (format_exact_display_string: the display text with
//                               collections in this form)
//   Value::to_csv_text          a CSV result cell; Value::to_csv_nested_text for its elements
//   Value::to_cypher_string     string conversion and concatenation in queries
//   format_plain_text           compact node listings (as the display text, but an integral
//                               float keeps one decimal and timestamps read 2024-01-02T03:04:05)
// The member functions are declared in value.h and defined with these in value_text.cpp. Float
// and date layouts come from format.h.
#pragma once

#include <string>
#include <string_view>

#include "engine/datatypes/format.h"

namespace tovlex {

class Value;

// The collection form of `v`; Timestamps anywhere inside are written with `date_time_pattern`
// (see append_date_time_pattern) between double quotes. Value::to_display_string and
// Value::to_cypher_string pass kDateTimePattern.
std::string format_collection_value(const Value& v, std::string_view date_time_pattern);
void append_collection_value(std::string& out, const Value& v,
                             std::string_view date_time_pattern);

// The collection form with each float written by the query string rule (format_float_cypher):
// every digit it holds, the shortest text that reads back as the same double, positional, an
// integral value with one decimal so that it reads as a float (3.0), NaN, inf and -inf spelled
// out ([0.3333333333333333, 0.0000001, NaN] where the display form gives [0.33, 0.00, NULL]).
// Everything else is written as the collection form writes it.
void append_exact_collection_value(std::string& out, const Value& v,
                                   std::string_view date_time_pattern);
std::string format_exact_collection_value(const Value& v, std::string_view date_time_pattern);

// The display text (Value::to_display_string) of a scalar; lists, maps and the other structured
// values in their exact collection form (timestamps inside with kDateTimePattern). The cells of
// files meant for a rebuild take this form.
void append_exact_display_string(std::string& out, const Value& v);
std::string format_exact_display_string(const Value& v);

// The text of a value in a file a loader reads back, where only text fits (a vault note's id,
// title or body, a GraphML node id, a CSV property cell): a float as the query string rule
// writes it (format_float_cypher: every digit, an integral value with one decimal so that the
// float 2.0 and the integer 2 stay apart, NaN, inf and -inf spelled out), anything else as
// format_exact_display_string writes it.
void append_exact_text(std::string& out, const Value& v);
std::string format_exact_text(const Value& v);

// Appending forms of the member renderings, for callers that build a larger text.
void append_display_string(std::string& out, const Value& v);
void append_csv_text(std::string& out, const Value& v);
void append_csv_nested_text(std::string& out, const Value& v);
void append_cypher_string(std::string& out, const Value& v);

// The plain form of `v`: integers in decimal, floats as 2.5 and 3.0, strings bare, dates
// %Y-%m-%d, timestamps %Y-%m-%dT%H:%M:%S%.f, points point(lat, lon), durations
// duration(M=, D=, S=), node references node#N, structured values in their collection form,
// Null as nothing.
void append_plain_text(std::string& out, const Value& v);
std::string format_plain_text(const Value& v);

}  // namespace tovlex

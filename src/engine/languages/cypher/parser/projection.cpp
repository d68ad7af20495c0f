// RETURN / WITH items, ORDER BY items and YIELD items.
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher {

// The alias stays empty without AS, and parse_projection_items then uses the expression's text as
// the column name.
ReturnItem Parser::parse_projection_item() {
  ReturnItem item{parse_full_expression(), std::nullopt};
  if (check(TokenKind::As)) {
    advance();
    item.alias = parse_alias();
  }
  return item;
}

std::vector<ReturnItem> Parser::parse_projection_items() {
  std::vector<ReturnItem> items;
  items.push_back(parse_projection_item());
  while (check(TokenKind::Comma)) {
    advance();
    items.push_back(parse_projection_item());
  }
  // A single column cannot repeat a name, so the text of its expression is not built.
  if (items.size() >= 2) {
    // One set of the names so far: a projection of thousands of columns is checked in time of
    // its columns, the first one that repeats an earlier name named.
    std::unordered_set<std::string> names;
    for (const auto& item : items) {
      // Aliases and expression texts share one set of names. `RETURN n.a, n.a` is refused, and so
      // is `RETURN n.a AS x, n.b AS x`.
      std::string name = item.alias ? *item.alias : expression_to_text(item.expression);
      if (names.contains(name)) {
        fail(fmt::format(
            "Multiple result columns with the same name are not supported: '{}' (rename one "
            "with AS)",
            name));
      }
      names.insert(std::move(name));
    }
  }
  return items;
}

// Also used for ORDER BY inside a window's OVER clause. Direction defaults to ascending, while
// `nulls` stays empty unless NULLS is written, so a later stage can tell an unstated order from a
// stated one. FIRST and LAST are matched as words, not as token kinds.
OrderItem Parser::parse_order_item() {
  OrderItem item{parse_full_expression(), true, std::nullopt};
  if (check(TokenKind::Asc)) {
    advance();
  } else if (check(TokenKind::Desc)) {
    advance();
    item.ascending = false;
  }
  if (check(TokenKind::Nulls)) {
    advance();
    if (check_word("first")) {
      advance();
      item.nulls = NullsOrder::First;
    } else if (check_word("last")) {
      advance();
      item.nulls = NullsOrder::Last;
    } else {
      fail(fmt::format("Expected FIRST or LAST after NULLS in ORDER BY, found {}",
                       token_debug_option(peek())));
    }
  }
  return item;
}

// Yields at least one item, since the loop returns only after storing one. A comma at the end is
// refused by the identifier test on the next round.
std::vector<YieldItem> Parser::parse_yield_items() {
  std::vector<YieldItem> items;
  for (;;) {
    const Token* t = peek();
    if (!t || t->kind != TokenKind::Identifier) {
      fail(fmt::format("Expected column name in YIELD, got {}", describe_or_end(t)));
    }
    YieldItem item{t->text, std::nullopt};
    advance();
    if (check(TokenKind::As)) {
      advance();
      item.alias = parse_alias();
    }
    items.push_back(std::move(item));
    if (!check(TokenKind::Comma)) return items;
    advance();
  }
}

}  // namespace tovlex::cypher

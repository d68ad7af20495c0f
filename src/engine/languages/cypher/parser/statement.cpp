// The statement level and the clause loop: EXPLAIN / PROFILE, schema commands, clause heads,
// CALL procedures and CALL { } subqueries, LOAD CSV, set-operator arms and FORMAT.
#include <fmt/format.h>

#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/parser/procedure_router.h"
#include "engine/util/stack.h"

namespace tovlex::cypher {
namespace {

// Builds a CypherQuery by walking the token list with one shared cursor, pos. parse_statement
// looks ahead for a schema command first, and otherwise lets parse_clauses call parse_clause
// repeatedly until a terminator appears. Set-operator arms and CALL bodies recurse into the same
// loop, so one query can hold others. Rules about a single clause are checked while it is read;
// rules about the whole list, such as where FINISH may stand, wait until the list is complete. The
// readers leave closing braces and semicolons in place for their callers, which decide whether
// they are legal there.
constexpr std::string_view kSchemaTrailing =
    "unexpected token after {} statement: {} — schema commands are standalone statements and "
    "cannot be combined with other clauses";

}  // namespace

// Runs for the whole text and again for the right arm of a top-level set operator. In `RETURN 1 AS
// x UNION RETURN 2 AS x;` the inner call takes the semicolon, and the outer one then finds itself
// at the end.
CypherQuery Parser::parse_statement() {
  CypherQuery q;
  if (check(TokenKind::Explain)) {
    advance();
    q.explain = true;
  } else if (check(TokenKind::Profile)) {
    advance();
    q.profile = true;
  }

  std::optional<SchemaCommand> schema;
  std::string schema_label;
  if (check(TokenKind::Create)) {
    // Nothing is consumed until the lookahead matches, so `CREATE (n)` reaches the clause loop
    // with the cursor still on CREATE. In `CREATE TEXT INDEX`, the type word sits at offset 1 and
    // INDEX at offset 2.
    const Token* next = peek(1);
    const bool schema_object =
        next && next->kind == TokenKind::Identifier &&
        (ascii_iequals(next->text, "CONSTRAINT") || ascii_iequals(next->text, "INDEX") ||
         (parse_index_type_word(next->text) && check_word("INDEX", 2)));
    if (schema_object) schema = parse_create_schema();
  } else if (check_word("SHOW") || check_word("DROP")) {
    const bool show = check_word("SHOW");
    // ALL is a reserved token and may stand between the verb and its subject: in `SHOW ALL
    // INDEXES` the subject is at offset 2, in `SHOW INDEXES` at offset 1.
    const std::size_t k = check(TokenKind::All, 1) ? 2 : 1;
    const Token* subject = peek(k);
    // SHOW accepts more subjects than DROP. If the subject is not recognized, schema stays empty
    // and the clause loop refuses the word as an unknown clause head.
    if (subject && subject->kind == TokenKind::Identifier &&
        (is_index_or_constraint_word(subject->text) ||
         (show && parse_show_target_word(subject->text)))) {
      schema = show ? parse_show() : parse_drop();
      schema_label = show ? "SHOW" : "DROP";
    }
  }
  if (schema) {
    // The label serves just the message about trailing tokens. It replaces an empty label or SHOW
    // / DROP when the index type is an unsupported one.
    if (const auto* u = std::get_if<SchemaCommand::UnsupportedIndexType>(&schema->kind)) {
      static constexpr std::string_view kWords[] = {"INDEX", "RANGE", "TEXT", "POINT",
                                                    "FULLTEXT", "VECTOR", "LOOKUP"};
      // The enum value is used directly as an index, so kWords must keep the order of the enum; a
      // new value needs an entry here, or the read runs past the array.
      schema_label = kWords[static_cast<int>(u->index_type)];
    }
    // A schema command stands alone: after it only semicolons may follow. Anything else would
    // otherwise be dropped without a word.
    const bool ended = check(TokenKind::Semicolon) || (pos > 0 && tokens[pos - 1].kind == TokenKind::Semicolon);
    while (check(TokenKind::Semicolon)) advance();
    // The previous token is looked at as well because the schema parser may already have taken the
    // semicolon. With a semicolon before the leftover token the text holds a further statement;
    // without one, the token was wrongly attached to the schema command.
    if (!at_end() && ended) fail_further_statement();
    if (!at_end()) {
      fail(fmt::format(fmt::runtime(kSchemaTrailing),
                       schema_label.empty() ? "schema" : schema_label,
                       token_debug_option(peek())));
    }
    // The schema command becomes the sole clause, and returning here skips the FINISH and YIELD
    // checks, which concern clause lists.
    q.clauses.push_back(Clause::Schema{std::move(*schema)});
    return q;
  }

  auto [clauses, format] = parse_clauses(false);
  // An empty text, a lone `;` and a bare EXPLAIN all end up here, since parse_clauses returns an
  // empty list for them instead of failing.
  if (clauses.empty()) fail("Empty query");

  // The search stops at the first FINISH. Once the two position checks pass, that FINISH is last
  // in the list, so no second one can exist and the scan for RETURN covers the rest of the list.
  // `RETURN 1 FINISH` gets through parse_clauses and is refused here.
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (!clauses[i].is<Clause::Finish>()) continue;
    if (i == 0) fail("FINISH must conclude a preceding query clause");
    if (i + 1 != clauses.size()) fail("FINISH must be the final clause of a query");
    for (std::size_t j = 0; j < i; ++j) {
      if (clauses[j].is<Clause::Return>()) {
        fail("FINISH replaces RETURN and cannot follow a RETURN clause");
      }
    }
    if (format == OutputFormat::Csv) {
      fail("FORMAT cannot follow FINISH because FINISH returns no rows");
    }
    break;
  }
  if (clauses.size() > 1) {
    // The size test lets `CALL db.labels()` stand alone, while `MATCH (n) CALL pagerank()` has two
    // clauses and fails. A set operator counts as a clause too, so a CALL before UNION needs its
    // YIELD.
    for (const auto& c : clauses) {
      const auto* call = c.as<Clause::Call>();
      if (call && call->clause.yield_items.empty()) {
        fail("CALL requires a YIELD clause when combined with other clauses, e.g. CALL "
             "pagerank() YIELD node, score. A bare CALL is only valid as the entire statement.");
      }
    }
  }
  // A `;` ends the statement, and a clause after it starts another one. FORMAT ends the clause
  // list; anything after it but semicolons would never run.
  const bool ended = check(TokenKind::Semicolon);
  while (check(TokenKind::Semicolon)) advance();
  // The flag was taken before the semicolons were skipped, and it tells the two errors apart. At
  // this level parse_clauses stops at the end, at a semicolon or after FORMAT, so a leftover token
  // with no semicolon must follow FORMAT, as in `RETURN 1 FORMAT CSV LIMIT 2`.
  if (!at_end() && ended) fail_further_statement();
  if (!at_end()) {
    fail(fmt::format("Unexpected token after FORMAT CSV: {} — FORMAT must end the query",
                     token_display_text(*peek())));
  }
  q.clauses = std::move(clauses);
  q.output_format = format;
  return q;
}

// Reads clauses until the input ends, a `;`, a FORMAT, or, in a subquery, a `}`. The brace and the
// semicolon stay unread for the caller, whereas FORMAT is parsed here. The list may come back
// empty, and each caller has to refuse that itself.
std::pair<std::vector<Clause>, OutputFormat> Parser::parse_clauses(bool in_subquery) {
  std::vector<Clause> clauses;
  // Whether the clauses so far end in a RETURN and the ORDER BY, SKIP and LIMIT that belong to it.
  bool after_return = false;
  for (;;) {
    if (at_end()) return {std::move(clauses), OutputFormat::Default};
    // Outside a subquery a stray `}` is no terminator: it goes on to parse_clause and fails there
    // as a bad clause head.
    if (in_subquery && check(TokenKind::RBrace)) return {std::move(clauses), OutputFormat::Default};
    if (check(TokenKind::Semicolon)) {
      // A `;` ends a statement; inside braces it would cut the statement in two.
      if (in_subquery) fail("A `;` ends a statement, so it cannot stand inside a subquery body");
      return {std::move(clauses), OutputFormat::Default};
    }
    // FORMAT is an ordinary identifier to the tokenizer, so it has to be tried before
    // parse_clause, which has no case for it and would reject it.
    if (check_word("FORMAT") && !is_load_csv() && !is_contextual_clause_word()) {
      OutputFormat format = parse_format_name(in_subquery);
      return {std::move(clauses), format};
    }
    // Remembered so that a refusal can put the cursor back on the head of the offending clause.
    // The clause is parsed in full first, so a syntax error inside it is reported ahead of the
    // RETURN rule.
    const std::size_t head = pos;
    // The emptiness test runs before the new clause is added, so it is true just for the first
    // clause of this list. LOAD CSV depends on it.
    clauses.push_back(parse_clause(in_subquery, clauses.empty()));
    const Clause& c = clauses.back();
    const bool return_tail = c.is<Clause::OrderBy>() || c.is<Clause::Skip>() || c.is<Clause::Limit>();
    // FINISH after RETURN has a refusal of its own, given once the clauses are read.
    if (after_return && !return_tail && !c.is<Clause::Union>() && !c.is<Clause::Finish>()) {
      pos = head;
      fail(fmt::format("{} cannot follow RETURN: RETURN ends its query part, and only ORDER BY, "
                       "SKIP, LIMIT, UNION or the end of the statement may come after it (pass "
                       "rows on to more clauses with WITH)",
                       token_display_text(tokens[head])));
    }
    // For `RETURN x ORDER BY x LIMIT 5` the flag stays true through all three clauses, and a
    // following MATCH is refused. In `WITH x LIMIT 5 MATCH (n)` it never becomes true, because
    // LIMIT merely carries on an earlier RETURN.
    after_return = c.is<Clause::Return>() || (after_return && return_tail);
  }
}

// Counts runs of tokens between semicolons that stand outside brackets, so empty runs add nothing:
// `RETURN 1;; RETURN 2;` gives 2. A semicolon within a string literal is part of that token and
// does not separate.
std::size_t Parser::statement_count() const noexcept {
  std::size_t count = 0;
  // Local bracket depth, unrelated to the parser's own depth member. Unmatched closers can take it
  // below zero, which is why the test is `<= 0`: a semicolon still separates statements then.
  long depth = 0;
  bool inside = false;
  for (const Token& t : tokens) {
    if (t.kind == TokenKind::Semicolon && depth <= 0) {
      inside = false;
      continue;
    }
    if (!inside) ++count;
    inside = true;
    if (t.kind == TokenKind::LParen || t.kind == TokenKind::LBracket || t.kind == TokenKind::LBrace) ++depth;
    if (t.kind == TokenKind::RParen || t.kind == TokenKind::RBracket || t.kind == TokenKind::RBrace) --depth;
  }
  return count;
}

// Meant to be called after the semicolons have been skipped and a token remains. The count covers
// the whole token list, not just the part behind the cursor.
void Parser::fail_further_statement() const {
  fail(fmt::format(
      "This text holds {} statements (a `;` followed by another clause ends one), but a query "
      "runs a single statement, so nothing of it was run. Send them one at a time, or run the "
      "text as a script: `.read <file>` in the tovlex shell, piped input (`tovlex <graph> < "
      "<file>`), or a migration file of `tovlex migrate`.",
      statement_count()));
}

// Needs a current token, since peek() is dereferenced unchecked; parse_clauses ensures that with
// its at_end test. The head token's kind picks the clause parser, and whatever matches no case
// drops to the failure at the bottom.
Clause Parser::parse_clause(bool in_subquery, bool first_clause) {
  const Token* t = peek();
  switch (t->kind) {
    case TokenKind::Match:
      return parse_match_clause(false);
    case TokenKind::Optional:
      advance();
      if (!check(TokenKind::Match)) fail("Expected MATCH after OPTIONAL");
      return parse_match_clause(true);
    case TokenKind::Where:
      advance();
      return Clause::Where{WhereClause{parse_condition()}};
    case TokenKind::Return: {
      advance();
      ReturnClause r;
      if (check(TokenKind::Distinct)) {
        advance();
        r.distinct = true;
      }
      r.items = parse_projection_items();
      if (check(TokenKind::Having)) {
        advance();
        r.having = parse_condition();
      }
      return Clause::Return{std::move(r)};
    }
    case TokenKind::With: {
      advance();
      WithClause w;
      if (check(TokenKind::Distinct)) {
        advance();
        w.distinct = true;
      }
      w.items = parse_projection_items();
      // WHERE and HAVING are interchangeable after WITH and fill the same field. RETURN, by
      // contrast, takes HAVING alone and keeps it in a field of its own.
      if (check(TokenKind::Where) || check(TokenKind::Having)) {
        advance();
        w.where_clause = WhereClause{parse_condition()};
      }
      return Clause::With{std::move(w)};
    }
    case TokenKind::Order: {
      advance();
      expect_token(TokenKind::By);
      OrderByClause o;
      o.items.push_back(parse_order_item());
      while (check(TokenKind::Comma)) {
        advance();
        o.items.push_back(parse_order_item());
      }
      return Clause::OrderBy{std::move(o)};
    }
    case TokenKind::Skip: case TokenKind::Limit: {
      const bool skip = t->kind == TokenKind::Skip;
      advance();
      // The nesting counter is put back after the count expression, so nothing parse_additive does
      // to it carries over into the clauses that follow.
      const auto saved = depth;
      Expression count = parse_additive();
      depth = saved;
      if (skip) return Clause::Skip{SkipClause{std::move(count)}};
      return Clause::Limit{LimitClause{std::move(count)}};
    }
    case TokenKind::Unwind: {
      advance();
      Expression e = parse_full_expression();
      expect_token(TokenKind::As);
      std::string alias = parse_alias();
      return Clause::Unwind{UnwindClause{std::move(e), std::move(alias), false}};
    }
    case TokenKind::Union: case TokenKind::Intersect: case TokenKind::Except: {
      const TokenKind k = t->kind;
      advance();
      bool all = false;
      // ALL is taken after UNION only. After INTERSECT or EXCEPT it is left to the arm, where it
      // cannot start a clause and is refused.
      if (k == TokenKind::Union && check(TokenKind::All)) {
        advance();
        all = true;
      }
      // The arm reads everything that is left at this level, later set operators included. `A
      // UNION B EXCEPT C` therefore nests to the right: A, then a Union whose arm holds B and an
      // Except with C.
      CypherQuery arm = nested_clause([&] { return parse_set_operator_arm(in_subquery); });
      const UnionKind kind = k == TokenKind::Union       ? UnionKind::Union
                             : k == TokenKind::Intersect ? UnionKind::Intersect
                                                         : UnionKind::Except;
      return Clause::Union{UnionClause{all, std::move(arm), kind}};
    }
    case TokenKind::Create: return parse_create_clause();
    case TokenKind::Set: return parse_set_clause();
    case TokenKind::Delete: case TokenKind::Detach: return parse_delete_clause();
    case TokenKind::Merge: return parse_merge_clause();
    case TokenKind::Remove: return parse_remove_clause();
    case TokenKind::Foreach: return parse_foreach_clause();
    case TokenKind::Call: return parse_call(in_subquery);
    // These clause words are not reserved, so they arrive as identifiers and are matched by
    // spelling, and they remain usable as names elsewhere.
    case TokenKind::Identifier:
      if (is_load_csv()) return parse_load_csv(in_subquery, first_clause);
      if (check_word("FILTER")) {
        expect_word("FILTER", "FILTER clause");
        return Clause::Filter{WhereClause{parse_condition()}};
      }
      if (check_word("OFFSET")) {
        expect_word("OFFSET", "OFFSET clause");
        const auto saved = depth;
        Expression count = parse_additive();
        depth = saved;
        // OFFSET yields the same clause as SKIP, so parse_clauses also accepts it behind RETURN.
        return Clause::Skip{SkipClause{std::move(count)}};
      }
      if (check_word("INSERT")) return parse_insert_clause();
      if (check_word("FINISH")) {
        advance();
        return Clause::Finish{};
      }
      if (peek_nodetach()) return parse_delete_clause();
      break;
    default:
      break;
  }
  fail(fmt::format("Unexpected token at start of clause: {}", token_display_text(*t)));
}

// first_clause is judged per clause list. A top-level set-operator arm starts a list of its own,
// so this check lets the arm begin with LOAD CSV, while a subquery is refused in any position.
Clause Parser::parse_load_csv(bool in_subquery, bool first_clause) {
  if (in_subquery || !first_clause) {
    fail("LOAD CSV must be the first clause of the query: it is a row source, and Tovlex "
         "streams the rest of the pipeline over batches of its rows. Move it to the front, or "
         "load the file separately and pass the rows in as a parameter.");
  }
  expect_word("LOAD", "LOAD CSV");
  expect_word("CSV", "LOAD CSV");
  // The null literal only fills the source until the FROM expression is read; the terminator stays
  // nullopt when the query names none.
  LoadCsvClause l{false, Expression::Literal{Value::null()}, {}, std::nullopt};
  if (check(TokenKind::With)) {
    advance();
    expect_word("HEADERS", "LOAD CSV WITH HEADERS");
    l.with_headers = true;
  }
  expect_word("FROM", "LOAD CSV");
  const auto saved = depth;
  l.source = parse_additive();
  depth = saved;
  expect_token(TokenKind::As);
  l.variable = parse_alias();
  if (peek_fieldterminator()) l.field_terminator = parse_field_terminator();
  return Clause::LoadCsv{std::move(l)};
}

// Expects the cursor on the string itself, past the FIELDTERMINATOR word. The limit is one byte
// after escapes are resolved: '\t' has become a single tab and passes, while 'é' takes two bytes
// in UTF-8 and is refused.
std::uint8_t Parser::parse_field_terminator() {
  const Token* t = peek();
  if (!t) {
    fail("FIELDTERMINATOR expects a quoted single-character separator, but reached end of query");
  }
  advance();
  if (t->kind != TokenKind::StringLit) {
    fail(fmt::format("FIELDTERMINATOR expects a quoted single-character separator, got {}",
                     token_debug_text(*t)));
  }
  if (t->text.empty()) fail("FIELDTERMINATOR cannot be the empty string");
  if (t->text.size() > 1) {
    fail(fmt::format(
        "FIELDTERMINATOR must be a single-byte character, got {} ({} bytes). Multi-character and "
        "non-ASCII separators are not supported.",
        debug_quote(t->text), t->text.size()));
  }
  return static_cast<std::uint8_t>(t->text[0]);
}

// A top-level arm is a full statement with its own trailing semicolons and FORMAT. An arm inside
// braces has to stop at the `}` and leave it for parse_call_subquery, so it goes through
// parse_clauses instead.
CypherQuery Parser::parse_set_operator_arm(bool in_subquery) {
  if (!in_subquery) return parse_statement();
  auto [clauses, format] = parse_clauses(true);
  if (clauses.empty()) fail("A set operator requires a query in its right arm");
  CypherQuery q;
  q.clauses = std::move(clauses);
  q.output_format = format;
  return q;
}

// The token after CALL selects the form: `{` opens a subquery whose imports are worked out from
// its body, `(` an explicit scope list followed by a body, and an identifier a procedure name.
Clause Parser::parse_call(bool) {
  expect_token(TokenKind::Call);
  const Token* t = peek();
  if (!t) {
    fail("Expected procedure name after CALL (e.g. `pagerank`, `db.labels`), got end of input");
  }
  if (t->kind == TokenKind::LBrace) return parse_call_subquery(SubqueryImport{SubqueryImport::Legacy{}});
  if (t->kind == TokenKind::LParen) {
    advance();
    // `CALL () { ... }` explicitly imports nothing, which differs from the form without
    // parentheses, where a leading WITH in the body can still name imports.
    SubqueryImport import{SubqueryImport::Empty{}};
    if (check(TokenKind::RParen)) {
      advance();
    } else if (check(TokenKind::Star)) {
      advance();
      if (!check(TokenKind::RParen)) {
        fail("CALL scope `(*)` must contain only `*` (aliases and expressions are not allowed)");
      }
      advance();
      import = SubqueryImport{SubqueryImport::All{}};
    } else {
      std::vector<std::string> names;
      // Each round needs a name, so `(a,)` fails: after the comma the loop meets `)` where an
      // identifier must stand. Repeated names are refused before being added.
      for (;;) {
        const Token* name = peek();
        if (!name || name->kind != TokenKind::Identifier) {
          fail(fmt::format("CALL scope may only list plain variables (no aliases or expressions), got {}",
                           describe_or_end(name)));
        }
        for (const auto& n : names) {
          if (n == name->text) fail(fmt::format("CALL scope lists variable `{}` more than once", n));
        }
        names.push_back(name->text);
        advance();
        if (check(TokenKind::Comma)) {
          advance();
          continue;
        }
        if (check(TokenKind::RParen)) {
          advance();
          break;
        }
        fail(fmt::format("CALL scope may only list plain variables (no aliases or expressions), got {}",
                         token_text_or_end(peek())));
      }
      import = SubqueryImport{SubqueryImport::Named{std::move(names)}};
    }
    // expect_token is called here just to raise its error. A brace that is present stays unread,
    // because parse_call_subquery consumes it.
    if (!check(TokenKind::LBrace)) expect_token(TokenKind::LBrace);
    return parse_call_subquery(std::move(import));
  }

  if (t->kind != TokenKind::Identifier) {
    fail(fmt::format("Expected procedure name after CALL (e.g. `pagerank`, `db.labels`), got {}",
                     token_display_text(*t)));
  }
  std::string name = t->text;
  advance();
  while (check(TokenKind::Dot)) {
    advance();
    const Token* seg = peek();
    // SET, DELETE and REMOVE are reserved and arrive with their own kinds, so they need branches
    // here. They are added in lower case however they were written: `db.SET` becomes `db.set`.
    // Identifier segments keep their spelling, and other reserved words are refused.
    if (seg && seg->kind == TokenKind::Identifier) {
      name += "." + seg->text;
    } else if (seg && seg->kind == TokenKind::Set) {
      name += ".set";
    } else if (seg && seg->kind == TokenKind::Delete) {
      name += ".delete";
    } else if (seg && seg->kind == TokenKind::Remove) {
      name += ".remove";
    } else {
      fail(fmt::format("Expected identifier after `.` in procedure name, got {}",
                       token_text_or_end(seg)));
    }
    advance();
  }
  expect_token(TokenKind::LParen);
  CallClause c;
  c.procedure_name = name;
  if (check(TokenKind::LBrace)) {
    c.parameters = parse_call_parameters();
  } else if (!check(TokenKind::RParen)) {
    fail(fmt::format(
        "CALL parameters must use map syntax: CALL {}({{key: value, ...}}). Example: CALL "
        "{}({{damping_factor: 0.85}})",
        name, name));
  }
  // The generic embedding and text-index names become their node or relationship form here,
  // before the statement is cached or classified; a refusal points at the closing parenthesis.
  if (std::optional<std::string> refused = route_procedure_alias(c.procedure_name, c.parameters)) {
    fail(std::move(*refused));
  }
  expect_token(TokenKind::RParen);
  // Without YIELD the list stays empty, which is what parse_statement tests when the call is
  // combined with other clauses.
  if (check(TokenKind::Yield)) {
    advance();
    c.yield_items = parse_yield_items();
  }
  return Clause::Call{std::move(c)};
}

std::vector<CallParameter> Parser::parse_call_parameters() {
  std::vector<CallParameter> params;
  for (auto& entry : parse_property_map(true)) {
    params.push_back(CallParameter{std::move(entry.key), std::move(entry.value)});
  }
  return params;
}

// Reads the body, settles what the subquery imports, then validates and moves both into the
// clause. The import argument is final for the scoped forms; for the legacy form its names are
// filled in here.
Clause Parser::parse_call_subquery(SubqueryImport import) {
  expect_token(TokenKind::LBrace);
  auto [body, format] = nested_clause([&] { return parse_clauses(true); });
  (void)format;
  // The clause loop also returns at the end of input and after FORMAT, so reaching this point does
  // not prove that a brace follows.
  if (!check(TokenKind::RBrace)) fail("Expected `}` to close CALL { } subquery");
  advance();
  if (body.empty()) fail("CALL { } subquery body must contain at least one clause");
  if (auto* legacy = std::get_if<SubqueryImport::Legacy>(&import.kind)) {
    bool has_union = false;
    // With a set operator in the body the arms may each bring their own importing WITH, so names
    // are gathered over the whole body and the clauses stay as they are.
    for (const auto& c : body) has_union = has_union || c.is<Clause::Union>();
    if (has_union) {
      std::vector<std::string> names;
      collect_subquery_imports(body, names);
      legacy->names = std::move(names);
    } else if (const auto* w = body.front().as<Clause::With>()) {
      // In `CALL { WITH n MATCH (n)-->(m) RETURN m }` the import becomes n and the body keeps
      // MATCH and RETURN. If no import names result, the WITH stays as a normal clause. The names
      // must be taken before the erase, since w points into body.
      std::vector<std::string> names = subquery_import_names(w->clause);
      if (!names.empty()) {
        body.erase(body.begin());
        legacy->names = std::move(names);
        if (body.empty()) {
          fail("CALL { } subquery body must contain at least one clause after the importing WITH");
        }
      }
    }
  }
  // Has to come after the importing WITH is removed, so that the body is checked as it will be
  // stored, and before body and import are moved away.
  validate_call_subquery(body, import);
  CypherQuery q;
  q.clauses = std::move(body);
  return Clause::CallSubquery{std::move(import), std::move(q)};
}

}  // namespace tovlex::cypher

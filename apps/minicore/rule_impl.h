// Rule objects shared by the router (rules.cc) and classical providers
// (provider.cc). Internal to minicore; immutable after construction.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.h"
#include "core/error.h"
#include "rules.h"

namespace minicore {

class Rule {
 public:
  virtual ~Rule() = default;
  // need_resolve is set when the rule needs the destination's resolved
  // address and the caller has not resolved it yet.
  virtual bool Match(const Metadata& m, bool& need_resolve) const = 0;

  std::string type_name;  // as the connection feed shows it: "DomainSuffix", "RuleSet", ...
  std::string payload;
  const Outbound* target = nullptr;  // rules and sub-rule lines only
  std::string sub_rule;              // SUB-RULE: the sub-rule set's name
  std::unique_ptr<Rule> condition;   // SUB-RULE: the parsed condition
};

// Where rule lines come from, for lookups of providers during parsing.
struct RuleContext {
  const std::map<std::string, std::shared_ptr<RuleProvider>>* providers = nullptr;
};

// One basic rule: type as written (caller upper-cases when it should),
// payload and parameters after it. Logic types (AND/OR/NOT) take their
// parenthesised payload. Error texts are the bare reason ("unsupported rule
// type X", "rule set [y] not found").
core::Result<std::unique_ptr<Rule>> ParseBasicRule(std::string_view type, std::string_view payload,
                                                   const std::vector<std::string>& params,
                                                   const RuleContext& ctx);

// "(TYPE,payload)" or "(AND,((..),(..)))": the condition syntax of SUB-RULE.
core::Result<std::unique_ptr<Rule>> ParseCondition(std::string_view text, const RuleContext& ctx);

}  // namespace minicore

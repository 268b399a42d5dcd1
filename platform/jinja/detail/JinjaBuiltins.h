#pragma once

// The filters, tests, methods and globals that chat templates use, with Python's and
// Jinja2's behaviour (including their quirks: `undefined is iterable` is true, a dict's
// `.items` is its method even when it has a key "items").

#include <string_view>

#include "platform/jinja/detail/JinjaValue.h"

namespace mindloom::platform::jinja::detail {

bool isJinjaFilter(std::string_view name);
bool isJinjaTest(std::string_view name);

// Each reports a wrong argument or input type through renderer.fail at `at`.
JinjaValue applyJinjaFilter(JinjaRenderer& renderer, TemplatePosition at, std::string_view name,
                            const JinjaValue& input, JinjaCallArguments& arguments);
bool applyJinjaTest(JinjaRenderer& renderer, TemplatePosition at, std::string_view name,
                    const JinjaValue& input, JinjaCallArguments& arguments);

// object.name: a method of a string or dict, else the dict's key or the namespace's
// attribute; undefined when there is none. Fails on undefined objects.
JinjaValue jinjaAttribute(JinjaRenderer& renderer, TemplatePosition at, const JinjaValue& object,
                          std::string_view name);
// object[key]: an item of a list or string (negative indexes count from the end), a dict's
// key, falling back to the attribute for string keys; undefined when there is none.
JinjaValue jinjaItem(JinjaRenderer& renderer, TemplatePosition at, const JinjaValue& object,
                     const JinjaValue& key);

// namespace(), raise_exception() and strftime_now().
JinjaDict jinjaGlobals();

}  // namespace mindloom::platform::jinja::detail

// One request and its answer over a connected socket, for the tests that speak to the host.
#pragma once

#include <json/value.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

#include "webapi/http/channel.h"

namespace http_test {

struct Answer {
  int status = 0;  // 0 when no answer came
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Json::Value json;  // the body parsed, null when it is no JSON
  int Code() const { return json["error"]["code"].asInt(); }
  bool Success() const { return json["success"].asBool(); }
};

// Writes the request (Host 127.0.0.1, the body with `contentType` when there is one) and
// reads the answer; a connection that gives none fails the test.
// The status, the headers (names in lower case), the body and its JSON of a response read.
inline Answer AnswerOf(
    const boost::beast::http::response<boost::beast::http::string_body>& response) {
  Answer answer;
  answer.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    answer.headers[name] = std::string(field.value());
  }
  answer.body = response.body();
  wexo::http::ParseJsonText(answer.body, &answer.json);
  return answer;
}

inline Answer Exchange(boost::asio::ip::tcp::socket& socket, boost::beast::http::verb verb,
                       const std::string& target, const std::string& body,
                       const std::map<std::string, std::string>& headers,
                       const std::string& contentType = "application/json") {
  namespace bhttp = boost::beast::http;
  bhttp::request<bhttp::string_body> request(verb, target, 11);
  request.set(bhttp::field::host, "127.0.0.1");
  if (!body.empty()) request.set(bhttp::field::content_type, contentType);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.prepare_payload();
  boost::beast::error_code ec;
  bhttp::write(socket, request, ec);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(socket, buffer, response, ec);
  if (ec) {
    ADD_FAILURE() << "no answer to " << target << ": " << ec.message();
    return Answer{};
  }
  return AnswerOf(response);
}

}  // namespace http_test

// The JSON reply of every upload request. A refusal is raised as a Reply and
// reaches the client unchanged.
#pragma once

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace net {
class ResponseWriter;
}

namespace zupo {

class Reply : public std::exception {
 public:
  // A null `data` is left out of the JSON form.
  Reply(int code, std::string mesg, nlohmann::ordered_json data = nullptr);

  int Code() const { return code_; }
  const std::string& Mesg() const { return mesg_; }
  const nlohmann::ordered_json& Data() const { return data_; }
  bool OK() const { return code_ == 200; }

  // "HTTP/<code> <mesg>", the text a logged reply shows.
  const char* what() const noexcept override { return text_.c_str(); }

  // {"data":...,"mesg":"...","code":N} and a line feed.
  std::string JSON() const;
  // Sends the JSON form with status 200 and Content-Type "application/json".
  // A failure to send is written to the standard error stream.
  void Emit(net::ResponseWriter& w) const;

 private:
  nlohmann::ordered_json data_;
  std::string mesg_;
  int code_;
  std::string text_;
};

}  // namespace zupo

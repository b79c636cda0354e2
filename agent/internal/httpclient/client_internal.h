// Bodies the HTTP/1.1 and HTTP/2 paths share.
#pragma once

#include <zlib.h>

#include <memory>
#include <string>

#include "agent/internal/httpclient/client.h"
#include "agent/internal/httpclient/h2_internal.h"

namespace quorvin::agent::httpclient {

// "404 Not Found": HTTP/2 carries no reason phrase, so the usual one is added.
std::string statusText(int status);

// Inflates a gzip body read from inner.
class gzipBody final : public Body {
 public:
  explicit gzipBody(std::unique_ptr<Body> inner);
  ~gzipBody() override { Close(); }
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override;
  void Close() override;

 private:
  std::unique_ptr<Body> inner_;
  z_stream z_{};
  bool ok_ = false;
  bool eof_ = false;
  bool closed_ = false;
  std::string in_;
};

// One HTTP/2 stream's response body; closing it early resets the stream, never the connection.
class h2body final : public Body {
 public:
  h2body(std::shared_ptr<h2conn> c, std::shared_ptr<h2conn::stream> st) : c_(std::move(c)), st_(std::move(st)) {}
  ~h2body() override { Close(); }
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    if (closed_) return netio::ErrClosed();
    return c_->Read(ctx, *st_, buf);
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    c_->Finish(*st_);
  }

 private:
  std::shared_ptr<h2conn> c_;
  std::shared_ptr<h2conn::stream> st_;
  bool closed_ = false;
};

}  // namespace quorvin::agent::httpclient

// A small, fast HTTP/1.1 server for the request benchmarks: it answers every
// request on 127.0.0.1 with one fixed JSON body, keeps connections alive, and
// stops by itself after the given number of seconds so that a benchmark that
// dies never leaves it behind.
//
//   loopback_server BODY_FILE SECONDS    prints the port, then serves

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const std::string> answer) {
  std::string buffer;
  try {
    for (;;) {
      // Requests carry no body (the benchmarks send GETs): a head is one request.
      std::size_t end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                        "\r\n\r\n", asio::use_awaitable);
      buffer.erase(0, end);
      co_await asio::async_write(socket, asio::buffer(*answer), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // The client closed the connection.
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, std::shared_ptr<const std::string> answer) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), answer), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: loopback_server BODY_FILE SECONDS\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto answer = std::make_shared<const std::string>(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::cout << acceptor.local_endpoint().port() << std::endl;

  asio::steady_timer deadline(io, std::chrono::seconds(std::stoi(argv[2])));
  deadline.async_wait([&](boost::system::error_code) { io.stop(); });
  asio::co_spawn(io, listen(acceptor, answer), asio::detached);
  io.run();
  return 0;
}

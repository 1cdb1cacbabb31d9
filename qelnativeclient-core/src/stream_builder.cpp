// The stream constructors the client's default factories use.
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/listing.hpp"
#include "qelnativeclient_core/qel_client.hpp"
#include "qelnativeclient_core/read_stream.hpp"
#include "qelnativeclient_core/write_stream.hpp"

namespace qelnativeclient_core {
namespace {

class DefaultStreamBuilder final : public StreamBuilder {
 public:
  ReadStreamPtr new_read_stream(ReadStreamArgs args) override {
    return read_stream::new_read_stream(std::move(args));
  }
  asio::awaitable<QelResult<WriteStreamPtr>> new_write_stream(WriteStreamArgs args) override {
    return WriteStream::from_args(std::move(args));
  }
  std::optional<QelResult<WriteStreamPtr>> new_write_stream_now(WriteStreamArgs& args) override {
    return WriteStream::from_args_now(args);
  }
  ListStreamPtr new_list_stream(ListStreamArgs args) override {
    return qelnativeclient_core::new_list_stream(std::move(args));
  }
  IteratorStreamPtr new_iterator_stream(IteratorStreamArgs args) override {
    return qelnativeclient_core::new_iterator_stream(std::move(args));
  }
};

}  // namespace

std::shared_ptr<StreamBuilder> default_stream_builder() {
  return std::make_shared<DefaultStreamBuilder>();
}

}  // namespace qelnativeclient_core

"""Native object-storage client for PyTorch data loading.

`QelClient` blocks the calling thread (with the interpreter lock released) and `QelAsyncClient`
returns asyncio futures of the caller's running loop; both take the same constructor arguments
and have the same methods. Read streams prefetch byte ranges in parallel, write streams upload
parts in the background, listings and walks deliver pages of objects.

Units: sizes and offsets are bytes, time-outs are integer milliseconds, `crc64` values are the
CRC-64/ECMA-182 (reflected, as CRC-64/XZ) of a whole object as an unsigned 64-bit integer.

Errors: every failure of the service or of the client raises `QelException`, whose only argument
is a `QelError`. Arguments of the wrong type raise `TypeError` naming the argument (an integer
out of the 64-bit range `OverflowError`) before anything runs. Two calls on one `WriteStream`
from two threads at once raise `RuntimeError` ("Already borrowed" / "Already mutably borrowed").
A method of an asynchronous class called where no asyncio loop runs raises `RuntimeError`.
"""

import asyncio
from collections.abc import Sequence
from typing import Self, final

#: One entry of `batch_get_objects`: bucket, key, etag or None, size in bytes or None, CRC-64
#: or None.
_ObjectEntry = tuple[str, str, str | None, int | None, int | None]

@final
class QelError:
    """What went wrong: the value carried by every `QelException`.

    `str()` gives "status_code: {}, request_id: {}, ec: {}, message: {}" for an answer of the
    service, "message: {}" otherwise. Pickles through its constructor arguments.
    """

    def __new__(
        cls, message: str, status_code: int | None = None, ec: str = ..., request_id: str = ...
    ) -> Self:
        """Make an error value.

        Args:
            message: the error's text.
            status_code: the HTTP status of the failed request; None (the default) for errors
                of the client itself.
            ec: the service's detailed error code; default "" (None is refused).
            request_id: the request id the service answered with; default "".

        Raises:
            TypeError: an argument of the wrong type.
            OverflowError: a status code outside the signed 64-bit range.
        """

    @property
    def message(self) -> str:
        """The message; for a client error with a cause, ", cause: " and the cause's text follow."""

    @property
    def status_code(self) -> int | None:
        """The HTTP status of the failed request, or None for an error of the client itself."""

    @property
    def ec(self) -> str:
        """The service's detailed error code, or "" when there is none."""

    @property
    def request_id(self) -> str:
        """The request id of the failed request, or "" (always "" for client errors)."""

    def __getnewargs__(self) -> tuple[str, int | None, str, str]:
        """The constructor arguments: (message, status_code, ec, request_id)."""

class QelException(Exception):
    """The one exception type of the module's failures.

    `args` holds exactly one `QelError` (`e.args[0]`); `str(e)` is that error's text.
    """

    args: tuple[QelError]

@final
class QelObject:
    """One stored object (immutable; pickles through its constructor arguments)."""

    def __new__(
        cls,
        bucket: str,
        key: str,
        size: int,
        etag: str,
        crc64: int,
        last_modified: str | None = None,
        object_type: str = ...,
        storage_class: str | None = None,
    ) -> Self:
        """Make an object record; the values are stored unchanged (nothing is parsed).

        Args:
            bucket: bucket name.
            key: object key.
            size: size in bytes (signed 64-bit).
            etag: entity tag.
            crc64: CRC-64 of the whole object (0 to 2**64 - 1).
            last_modified: time as "Tue, 05 Mar 2024 07:08:09 GMT", or None (the default).
            object_type: the service's object type text; default "" (None is refused).
            storage_class: "STANDARD", "IA", "ARCHIVE_FR", "INTELLIGENT_TIERING",
                "COLD_ARCHIVE", "ARCHIVE", "DEEP_COLD_ARCHIVE" or None (the default).

        Raises:
            TypeError: an argument of the wrong type.
            OverflowError: a size or crc64 out of range (a negative crc64 included).
        """

    @property
    def bucket(self) -> str:
        """Bucket name."""

    @property
    def key(self) -> str:
        """Object key."""

    @property
    def size(self) -> int:
        """Size in bytes."""

    @property
    def etag(self) -> str:
        """Entity tag."""

    @property
    def crc64(self) -> int:
        """CRC-64 of the whole object (unsigned 64-bit); 0 when the service gave none."""

    @property
    def last_modified(self) -> str | None:
        """Last-modified time as "Tue, 05 Mar 2024 07:08:09 GMT" (UTC), or None."""

    @property
    def object_type(self) -> str:
        """The service's object type text ("" when none)."""

    @property
    def storage_class(self) -> str | None:
        """Storage-class name, or None when the class has no name here."""

    def __getnewargs__(
        self,
    ) -> tuple[str, str, int, str, int, str | None, str, str | None]:
        """The constructor arguments, in order."""

@final
class QelInode:
    """One file or folder of the file-system view (immutable; pickles)."""

    def __new__(
        cls,
        bucket: str,
        key: str,
        size: int,
        etag: str,
        crc64: int,
        is_file: bool,
        last_modified: str | None = None,
    ) -> Self:
        """Make a file or folder record; the values are stored unchanged.

        Args:
            bucket: bucket name.
            key: key of the file or folder.
            size: size in bytes.
            etag: entity tag.
            crc64: CRC-64 (0 to 2**64 - 1).
            is_file: True for a file, False for a folder.
            last_modified: time as "Tue, 05 Mar 2024 07:08:09 GMT", or None (the default).

        Raises:
            TypeError: an argument of the wrong type (`is_file` must be a bool).
            OverflowError: a size or crc64 out of range.
        """

    @property
    def bucket(self) -> str:
        """Bucket name."""

    @property
    def key(self) -> str:
        """Key of the file or folder."""

    @property
    def size(self) -> int:
        """Size in bytes."""

    @property
    def etag(self) -> str:
        """Entity tag."""

    @property
    def crc64(self) -> int:
        """CRC-64 (unsigned 64-bit)."""

    @property
    def is_file(self) -> bool:
        """True for a file, False for a folder."""

    @property
    def last_modified(self) -> str | None:
        """Last-modified time as "Tue, 05 Mar 2024 07:08:09 GMT" (UTC), or None."""

    def __getnewargs__(self) -> tuple[str, str, int, str, int, bool, str | None]:
        """The constructor arguments, in order."""

@final
class QelBucket:
    """One bucket (immutable; pickles)."""

    def __new__(cls, name: str, bucket_type: str, az_redundancy: str, project_name: str) -> Self:
        """Make a bucket record.

        Args:
            name: bucket name.
            bucket_type: "fns" (flat) or "hns" (hierarchical).
            az_redundancy: availability-zone redundancy text.
            project_name: the project the bucket belongs to.

        Raises:
            TypeError: an argument that is not a str.
        """

    @property
    def name(self) -> str:
        """Bucket name."""

    @property
    def bucket_type(self) -> str:
        """Bucket type text: "fns" (flat) or "hns" (hierarchical)."""

    @property
    def az_redundancy(self) -> str:
        """Availability-zone redundancy text ("" in the results of `list_buckets`)."""

    @property
    def project_name(self) -> str:
        """The project the bucket belongs to."""

    def __getnewargs__(self) -> tuple[str, str, str, str]:
        """The constructor arguments, in order."""

@final
class ListObjectsResult:
    """One page of a listing. Made only by listings; does not pickle."""

    @property
    def contents(self) -> list[QelObject]:
        """The page's objects in listing order (a new list on every read)."""

    @property
    def common_prefixes(self) -> list[str]:
        """The page's common prefixes (folders under a delimiter), in order; [] without a
        delimiter and for pages of `list_objects_from_local_files`."""

@final
class ReadStream:
    """Reads one object; made by `QelClient.get_object`, `batch_get_objects` and listings
    with prefetch. Safe to use from several threads. The position is the `offset` argument
    of each `read`: the stream keeps none."""

    @property
    def bucket(self) -> str:
        """The object's bucket."""

    @property
    def key(self) -> str:
        """The object's key."""

    def read(self, offset: int = 0, length: int = ..., read_once: bool = True) -> bytes | None:
        """Read bytes of the object from `offset` on.

        The stream does not advance by itself: pass the next offset (`offset += len(data)`).

        Args:
            offset: where to start, in bytes from the object's start (default 0).
            length: the most bytes to return (default 1179648, 1152 KiB).
            read_once: True (the default): return as soon as bytes are buffered, which may be
                fewer than `length` (at most what one buffered piece holds); False: gather
                until `length` bytes or the end of the object. A length past the end reads to
                the end: `read(0, sys.maxsize, read_once=False)` is the whole object. Such a
                read of more than 8 MiB fills one new object as the ranges arrive, side by
                side, with no copy kept beside it (the memory of one copy of what it reads).

        Returns:
            The bytes (never empty), or None for the end: `offset` at or past the object's
            size, or `length` 0. At the end the object's CRC-64 is checked where it applies.

        Raises:
            QelException: the object is missing ("status_code: 404, ..."), a request failed
                after its retries, a CRC-64 mismatch, or the stream is closed ("read on closed
                object fetcher").
            ValueError: a negative `length`.
            TypeError: an argument of the wrong type.
        """

    def close(self) -> None:
        """Close the stream: pending fetches and buffered bytes are dropped. A second close
        does nothing. Never raises."""

    def is_closed(self) -> bool:
        """Whether a close of the stream has started."""

    def etag(self) -> str:
        """The object's etag; "" when the request that was to learn it failed.

        Known at once for a stream made with etag and size; otherwise learned from the first
        fetch under way or, without one, a HEAD request made now. Never raises.
        """

    def size(self) -> int:
        """The object's size in bytes; -1 when it could not be learned (e.g. a missing key).

        Learned as `etag` is. Never raises: `fetch_etag_size_err` tells why it is -1.
        """

    def crc64(self) -> int:
        """The object's CRC-64 (unsigned 64-bit); 0 when unknown. Learned as `etag` is."""

    def fetch_etag_size_err(self) -> str | None:
        """The text of the failure met while learning etag and size, or None.

        Learned as `etag` is. The failure is returned, never raised.
        """

@final
class AsyncReadStream:
    """The asyncio twin of `ReadStream`: each method but `is_closed` returns an awaitable
    that resolves to what the `ReadStream` method returns (or raises what it raises)."""

    @property
    def bucket(self) -> str:
        """The object's bucket."""

    @property
    def key(self) -> str:
        """The object's key."""

    def read(
        self, offset: int = 0, length: int = ..., read_once: bool = True
    ) -> asyncio.Future[bytes | None]:
        """Read bytes from `offset` on; see `ReadStream.read` for the arguments (offset and
        length in bytes, length default 1179648) and the result (None at the end). A read of
        more than 8 MiB with read_once False fills one new object as its ranges arrive once the
        stream knows the object's size (after its first read, or `size()`).

        Returns:
            A future of the bytes, or of None at the end.

        Raises:
            QelException: (awaiting) as `ReadStream.read`.
            TypeError, ValueError: (the call) bad arguments.
            RuntimeError: (the call) no running event loop.
        """

    def close(self) -> asyncio.Future[None]:
        """Close the stream. Returns a future of None; never fails."""

    def is_closed(self) -> bool:
        """Whether a close of the stream has started (at once, not awaitable)."""

    def etag(self) -> asyncio.Future[str]:
        """A future of the object's etag ("" when it could not be learned)."""

    def size(self) -> asyncio.Future[int]:
        """A future of the object's size in bytes (-1 when it could not be learned)."""

    def crc64(self) -> asyncio.Future[int]:
        """A future of the object's CRC-64 (0 when unknown)."""

    def fetch_etag_size_err(self) -> asyncio.Future[str | None]:
        """A future of the text of the failure met while learning etag and size, or None."""

@final
class WriteStream:
    """Writes one object sequentially; made by `QelClient.put_object` and `append_object`.

    Written bytes fill parts that upload in the background (one put for a small object); the
    object appears at `close` (or with what was written so far at `flush(True)`). A stream
    dropped unclosed is aborted: its upload is given up, nothing is completed.
    """

    @property
    def bucket(self) -> str:
        """The object's bucket."""

    @property
    def key(self) -> str:
        """The object's key."""

    @property
    def storage_class(self) -> str | None:
        """The storage class the stream was made with, or None."""

    @property
    def content_type(self) -> str | None:
        """The content type the stream was made with, or None."""

    @property
    def forbid_overwrite(self) -> bool:
        """Whether the stream was made to refuse overwriting an existing object."""

    def write(self, data: bytes) -> int:
        """Append `data` to the object.

        Args:
            data: a `bytes` object (bytearray and memoryview are refused).

        Returns:
            The number of bytes taken: `len(data)`.

        Raises:
            QelException: the stream is closed ("write on closed object writer"), aborted
                ("user abort", "dropped by user"), would exceed the largest object size, or
                an upload failed.
            TypeError: `data` is not bytes.
            RuntimeError: another call on this stream runs in another thread.
        """

    def flush(self, flush_to_remote: bool) -> None:
        """Flush what was written.

        Args:
            flush_to_remote: False: nothing more than a check of the stream's state; True:
                upload everything written so far and complete it (the object exists with
                those bytes), the stream taking further writes. No default.

        Raises:
            QelException: the stream is closed ("flush on closed object writer"), aborted,
                or an upload failed.
            TypeError: `flush_to_remote` is not a bool, or missing.
            RuntimeError: a `write` or `close` runs in another thread.
        """

    def close(self) -> None:
        """Finish the object: upload the last part and complete the upload (the whole-object
        CRC-64 is compared when enabled). A second close does nothing.

        Raises:
            QelException: the completion failed (the stream counts as closed all the same).
            RuntimeError: another call on this stream runs in another thread.
        """

    def abort(self) -> None:
        """Give the upload up ("user abort"); later writes fail. Does not mark the stream closed.

        Raises:
            QelException: the stream is closed ("abort on closed object writer").
            RuntimeError: a `write` or `close` runs in another thread.
        """

    def is_closed(self) -> bool:
        """Whether a close of the stream has started (False after a mere `abort`)."""

@final
class AsyncWriteStream:
    """The asyncio twin of `WriteStream`: each method but `is_closed` returns an awaitable.
    Await each `write` before starting the next: two at once may fail with "unexpected start
    to write, expect {}, actual {}"."""

    @property
    def bucket(self) -> str:
        """The object's bucket."""

    @property
    def key(self) -> str:
        """The object's key."""

    @property
    def storage_class(self) -> str | None:
        """The storage class the stream was made with, or None."""

    @property
    def content_type(self) -> str | None:
        """The content type the stream was made with, or None."""

    @property
    def forbid_overwrite(self) -> bool:
        """Whether the stream was made to refuse overwriting an existing object."""

    def write(self, data: bytes) -> asyncio.Future[int]:
        """Append `data` (copied at the call, so it may change afterwards).

        Returns:
            A future of the number of bytes taken (`len(data)`).

        Raises:
            QelException: (awaiting) as `WriteStream.write`.
            TypeError: (the call) `data` is not bytes.
            RuntimeError: (the call) no running event loop.
        """

    def close(self) -> asyncio.Future[None]:
        """Finish the object; a future of None. Awaiting raises `QelException` when the
        completion failed."""

    def is_closed(self) -> bool:
        """Whether a close of the stream has started (at once, not awaitable)."""

    def flush(self, flush_to_remote: bool) -> asyncio.Future[None]:
        """Flush as `WriteStream.flush` does; a future of None. Awaiting raises
        `QelException` as the blocking flush does."""

    def abort(self) -> asyncio.Future[None]:
        """Give the upload up ("user abort"); a future of None. Awaiting raises
        `QelException` on a closed stream."""

#: One page of a listing: the page, then None without listing prefetch or the read streams
#: opened for the page's objects with it.
_Page = tuple[ListObjectsResult, list[ReadStream] | None]
_AsyncPage = tuple[ListObjectsResult, list[AsyncReadStream] | None]
#: One step of a walk: the prefix (folder) listed, then its page (folder markers left out).
_WalkStep = tuple[str, ListObjectsResult]

@final
class ListStream:
    """Pages of a bucket listing, from `QelClient.list_objects`.

    Iterate it: each step blocks (lock released) until the next page is there and yields
    `(ListObjectsResult, None | list[ReadStream])`; the list is there when the listing was
    made with `prefetch_concurrency` above 0 and holds a read stream, already fetching, for
    each object of the page. The first step sends the first request; a failure of the
    listing (a missing bucket: `QelException`) is raised by the step that meets it. After
    `close`, a step raises `QelException` ("ListStream is closed").
    """

    @property
    def bucket(self) -> str:
        """The bucket listed."""

    @property
    def prefix(self) -> str:
        """The prefix listed."""

    @property
    def delimiter(self) -> str:
        """The delimiter ("" for a flat listing)."""

    @property
    def delimiter_recursive(self) -> bool:
        """Whether the listing descends into the common prefixes it finds."""

    @property
    def max_keys(self) -> int:
        """The page size asked of the service."""

    @property
    def continuation_token(self) -> str:
        """The token the listing started from (not its current one)."""

    @property
    def start_after(self) -> str:
        """The key the listing started after."""

    @property
    def list_background_buffer_count(self) -> int:
        """How many pages the background lister may hold ready."""

    @property
    def prefetch_concurrency(self) -> int:
        """How many listed objects are fetched ahead at once (0: no prefetch)."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> _Page: ...
    def close(self) -> None:
        """Stop the listing; later steps raise `QelException`. Never raises."""

    def current_prefix(self) -> str | None:
        """The prefix the listing is at, or None before the first page was asked for."""

    def current_continuation_token(self) -> str | None:
        """The listing's current continuation token, or None before the first page."""

@final
class AsyncListStream:
    """Pages of a bucket listing, from `QelAsyncClient.list_objects`: `async for page in s`
    yields `(ListObjectsResult, None | list[AsyncReadStream])` as `ListStream` does."""

    @property
    def bucket(self) -> str:
        """The bucket listed."""

    @property
    def prefix(self) -> str:
        """The prefix listed."""

    @property
    def delimiter(self) -> str:
        """The delimiter ("" for a flat listing)."""

    @property
    def delimiter_recursive(self) -> bool:
        """Whether the listing descends into the common prefixes it finds."""

    @property
    def max_keys(self) -> int:
        """The page size asked of the service."""

    @property
    def continuation_token(self) -> str:
        """The token the listing started from (not its current one)."""

    @property
    def start_after(self) -> str:
        """The key the listing started after."""

    @property
    def list_background_buffer_count(self) -> int:
        """How many pages the background lister may hold ready."""

    @property
    def prefetch_concurrency(self) -> int:
        """How many listed objects are fetched ahead at once (0: no prefetch)."""

    def __aiter__(self) -> Self: ...
    def __anext__(self) -> asyncio.Future[_AsyncPage]: ...
    def next(self) -> asyncio.Future[_AsyncPage | None]:
        """A future of the next page, or of None at the end. Awaiting raises `QelException`
        when the listing failed or the stream is closed."""

    def close(self) -> asyncio.Future[None]:
        """Stop the listing; a future of None. Never fails."""

    def current_prefix(self) -> asyncio.Future[str | None]:
        """A future of the prefix the listing is at, or None before the first page."""

    def current_continuation_token(self) -> asyncio.Future[str | None]:
        """A future of the listing's current continuation token, or None before the first
        page."""

@final
class IteratorStream:
    """Pages of the objects named in local listing files, from
    `QelClient.list_objects_from_local_files`; steps as `ListStream` does (no common
    prefixes). After `close`, a step raises `QelException` ("UrlStream is closed")."""

    @property
    def local_files(self) -> list[str]:
        """The listing files read (a new list on every read)."""

    @property
    def max_keys(self) -> int:
        """The page size."""

    @property
    def list_background_buffer_count(self) -> int:
        """How many pages the background reader may hold ready."""

    @property
    def prefetch_concurrency(self) -> int:
        """How many listed objects are fetched ahead at once (0: no prefetch)."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> _Page: ...
    def close(self) -> None:
        """Stop reading the files. Never raises."""

@final
class AsyncIteratorStream:
    """The asyncio twin of `IteratorStream`, from
    `QelAsyncClient.list_objects_from_local_files`."""

    @property
    def local_files(self) -> list[str]:
        """The listing files read (a new list on every read)."""

    @property
    def max_keys(self) -> int:
        """The page size."""

    @property
    def list_background_buffer_count(self) -> int:
        """How many pages the background reader may hold ready."""

    @property
    def prefetch_concurrency(self) -> int:
        """How many listed objects are fetched ahead at once (0: no prefetch)."""

    def __aiter__(self) -> Self: ...
    def __anext__(self) -> asyncio.Future[_AsyncPage]: ...
    def next(self) -> asyncio.Future[_AsyncPage | None]:
        """A future of the next page, or of None at the end."""

    def close(self) -> asyncio.Future[None]:
        """Stop reading the files; a future of None."""

@final
class WalkStream:
    """The folders under a prefix, recursively ("/" as delimiter), from `QelClient.walk`.

    Each step yields `(prefix, ListObjectsResult)`: a folder and its page of objects (folder
    markers, keys ending with "/", left out) and sub-folders (`common_prefixes`). After
    `close`, a step raises `QelException` ("ListStream is closed").
    """

    @property
    def bucket(self) -> str:
        """The bucket walked."""

    @property
    def prefix(self) -> str:
        """The prefix walked."""

    @property
    def max_keys(self) -> int:
        """The page size."""

    @property
    def max_depth(self) -> int | None:
        """The depth limit given (None or below 1: no limit)."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> _WalkStep: ...
    def close(self) -> None:
        """Stop the walk. Never raises."""

@final
class AsyncWalkStream:
    """The asyncio twin of `WalkStream`, from `QelAsyncClient.walk`."""

    @property
    def bucket(self) -> str:
        """The bucket walked."""

    @property
    def prefix(self) -> str:
        """The prefix walked."""

    @property
    def max_keys(self) -> int:
        """The page size."""

    @property
    def max_depth(self) -> int | None:
        """The depth limit given (None or below 1: no limit)."""

    def __aiter__(self) -> Self: ...
    def __anext__(self) -> asyncio.Future[_WalkStep]: ...
    def next(self) -> asyncio.Future[_WalkStep | None]:
        """A future of the next step, or of None at the end."""

    def close(self) -> asyncio.Future[None]:
        """Stop the walk; a future of None."""

@final
class QelClient:
    """A blocking client of one back end. Every method releases the interpreter lock while it
    waits, so threads share one client; Ctrl-C interrupts a wait on the main thread.

    Pickles by its constructor arguments (a DataLoader worker gets its own client). Failures
    raise `QelException`; arguments of the wrong type raise `TypeError`.
    """

    def __new__(
        cls,
        region: str = ...,
        endpoint: str = ...,
        ak: str = ...,
        sk: str = ...,
        part_size: int = 8388608,
        max_retry_count: int = 3,
        max_prefetch_tasks: int = 3,
        shared_prefetch_tasks: int = 32,
        enable_crc: bool = True,
        max_upload_part_tasks: int = 3,
        shared_upload_part_tasks: int = 32,
        dns_cache_async_refresh: bool = False,
        use_global_runtime: bool = False,
        max_upload_part_copy_tasks: int = 3,
        shared_upload_part_copy_tasks: int = 32,
        connection_timeout: int = 10000,
        request_timeout: int = 120000,
        user_agent_conf: tuple[str, str] | None = None,
        security_token: str | None = None,
        cloud_type: str | None = None,
        service_name: str | None = None,
        idc: str | None = None,
        cluster: str | None = None,
        addr_family: str | None = None,
    ) -> Self:
        """Make a client; no request is sent.

        Args:
            region: the service's region (default ""). With a custom `endpoint`, use a region
                outside the SDK's table of default hosts.
            endpoint: the service's URL, e.g. "https://qel.example.com" (default "").
            ak: access key (default "").
            sk: secret key (default "").
            part_size: bytes per ranged read and per uploaded part (default 8388608, 8 MiB).
            max_retry_count: retries of one request (default 3).
            max_prefetch_tasks: ranges one read stream fetches at once (default 3).
            shared_prefetch_tasks: ranges all read streams of the client fetch at once
                (default 32).
            enable_crc: check CRC-64 of what is read and written (default True).
            max_upload_part_tasks: parts one write stream uploads at once (default 3).
            shared_upload_part_tasks: parts the whole client uploads at once (default 32).
            dns_cache_async_refresh: refresh the DNS cache in the background (default False).
            use_global_runtime: share the process-wide worker threads instead of starting
                the client's own (default False).
            max_upload_part_copy_tasks: part copies one copy runs at once (default 3).
            shared_upload_part_copy_tasks: part copies the whole client runs at once
                (default 32).
            connection_timeout: connection time-out in integer milliseconds (default 10000;
                below 1 means 10000).
            request_timeout: request time-out in integer milliseconds (default 120000; below
                1 means 120000).
            user_agent_conf: (product, version) for the user agent; None (the default) means
                ("qeltorchconnector", the module's version).
            security_token: temporary security token of the key pair, or None.
            cloud_type: the back end: None or any other text the public-cloud object storage,
                "pav" the file service, "morv_qel" the internal object storage.
            service_name: service name to discover the service by instead of `endpoint`
                (only with an empty `endpoint`), or None.
            idc: data-centre selector of `service_name`, or None.
            cluster: cluster selector of `service_name`, or None.
            addr_family: address-family selector of `service_name`, or None.

        Raises:
            QelException: "both endpoint and service_name are set", options the back end
                refuses, or a runtime that cannot start.
            TypeError: an argument of the wrong type (e.g. an int for a bool).
            OverflowError: an integer outside the signed 64-bit range.
        """

    @property
    def region(self) -> str: ...
    @property
    def endpoint(self) -> str: ...
    @property
    def ak(self) -> str: ...
    @property
    def sk(self) -> str: ...
    @property
    def part_size(self) -> int: ...
    @property
    def max_retry_count(self) -> int: ...
    @property
    def max_prefetch_tasks(self) -> int: ...
    @property
    def shared_prefetch_tasks(self) -> int: ...
    @property
    def enable_crc(self) -> bool: ...
    @property
    def max_upload_part_tasks(self) -> int: ...
    @property
    def shared_upload_part_tasks(self) -> int: ...
    @property
    def dns_cache_async_refresh(self) -> bool: ...
    @property
    def use_global_runtime(self) -> bool: ...
    @property
    def max_upload_part_copy_tasks(self) -> int: ...
    @property
    def shared_upload_part_copy_tasks(self) -> int: ...
    @property
    def connection_timeout(self) -> int:
        """The connection time-out given, in milliseconds (as given, also when below 1)."""

    @property
    def request_timeout(self) -> int:
        """The request time-out given, in milliseconds (as given, also when below 1)."""

    @property
    def user_agent_conf(self) -> tuple[str, str]:
        """(product, version) of the user agent, the default filled in."""

    @property
    def security_token(self) -> str | None: ...
    @property
    def cloud_type(self) -> str | None: ...
    @property
    def service_name(self) -> str | None: ...
    @property
    def idc(self) -> str | None: ...
    @property
    def cluster(self) -> str | None: ...
    @property
    def addr_family(self) -> str | None: ...
    def __getnewargs__(
        self,
    ) -> tuple[
        str,
        str,
        str,
        str,
        int,
        int,
        int,
        int,
        bool,
        int,
        int,
        bool,
        bool,
        int,
        int,
        int,
        int,
        tuple[str, str],
        str | None,
        str | None,
        str | None,
        str | None,
        str | None,
        str | None,
    ]:
        """The 24 constructor arguments, in order (pickling rebuilds the client from them)."""

    def list_objects(
        self,
        bucket: str,
        prefix: str = ...,
        max_keys: int = 1000,
        delimiter: str = ...,
        continuation_token: str = ...,
        start_after: str = ...,
        list_background_buffer_count: int = 1,
        prefetch_concurrency: int = 0,
        distributed_info: tuple[int, int, int, int] | None = None,
        fixed_part_size: bool = False,
        delimiter_recursive: bool = False,
    ) -> ListStream:
        """List the objects of a bucket page by page; no request is sent until the first step.

        Args:
            bucket: the bucket.
            prefix: only keys starting with it (default "").
            max_keys: page size asked of the service (default 1000).
            delimiter: e.g. "/" to group keys into common prefixes (default "": flat).
            continuation_token: go on from a token of an earlier listing (default "").
            start_after: only keys after it (default "").
            list_background_buffer_count: pages the background lister may hold ready
                (default 1).
            prefetch_concurrency: above 0, open a read stream for each listed object and
                start its first fetch, this many at a time; the pages then carry the streams
                (default 0: no prefetch).
            distributed_info: (a, b, c, d) keeps only this consumer's share: the i-th object
                listed is kept when i % a == b, and of those the j-th when j % c == d. With
                (world_size, rank, num_workers, worker_id) the ranks and DataLoader workers
                each get a disjoint share that together covers the listing. None (the default)
                keeps everything; a or c of 0 is refused by the listing.
            fixed_part_size: prefetched streams fetch ranges of the client's part size
                only (default False).
            delimiter_recursive: with a delimiter, descend into every common prefix found
                (default False).

        Returns:
            A `ListStream`; its steps yield `(ListObjectsResult, None | list[ReadStream])`.

        Raises:
            TypeError: a bad argument (None for a str with a "" default; a list, or a tuple
                not of four ints, for `distributed_info`). Failures of the listing itself are
                raised by the stream's steps.
        """

    def list_objects_from_local_files(
        self,
        local_files: Sequence[str],
        max_keys: int = 1000,
        list_background_buffer_count: int = 1,
        prefetch_concurrency: int = 0,
        distributed_info: tuple[int, int, int, int] | None = None,
        fixed_part_size: bool = False,
    ) -> IteratorStream:
        """Page through objects named in local listing files, one object a line:
        "qel://bucket/key" or "bucket/key".

        Reading the files starts at once, in the background. Without prefetch each object is
        headed for its size and etag; with prefetch its read stream learns them.

        Args:
            local_files: paths of the listing files, read in order (a sequence, not one str).
            max_keys: objects per page (default 1000).
            list_background_buffer_count: pages held ready (default 1).
            prefetch_concurrency: as in `list_objects` (default 0).
            distributed_info: (a, b, c, d) as in `list_objects`, over the lines of all the
                files in order (default None).
            fixed_part_size: as in `list_objects` (default False).

        Returns:
            An `IteratorStream`; its steps yield `(ListObjectsResult, None | list[ReadStream])`.

        Raises:
            TypeError: a bad argument. A file that cannot be read, a blank line ("url is
                empty") or a failed head are raised by the step that meets them, as
                `QelException`.
        """

    def lookup(self, bucket: str, key: str) -> QelInode | None:
        """Look a key up as a file or a folder.

        Returns:
            A `QelInode` (`is_file` tells which), or None when there is no such key.

        Raises:
            QelException: any failure other than a missing key.
        """

    def touch(self, bucket: str, key: str, content_type: str | None = None) -> str:
        """Create or replace an empty object.

        Args:
            content_type: the object's content type, or None (the default).

        Returns:
            The etag of the object written.

        Raises:
            QelException: the service refused it.
        """

    def mkdir(
        self,
        bucket: str,
        folder: str,
        content_type: str | None = None,
        create_parents: bool = False,
        check_exists: bool = False,
    ) -> str:
        """Create a folder (its marker object).

        Args:
            folder: the folder's key.
            content_type: content type of the marker, or None (the default).
            create_parents: create missing parent folders too (default False).
            check_exists: fail when the folder already exists (default False).

        Returns:
            The etag of the marker object written last.

        Raises:
            QelException: the service refused it, or the folder exists with `check_exists`.
        """

    def delete(self, bucket: str, key: str, recursive: bool = False) -> None:
        """Delete a file, or a folder (with `recursive` True for a folder that is not empty).

        Raises:
            QelException: a failure, e.g. a folder that is not empty without `recursive`.
        """

    def copy(
        self,
        bucket: str,
        key: str,
        src_key: str,
        recursive: bool = False,
        copy_metadata: bool = False,
        src_bucket: str | None = None,
        max_depth: int | None = None,
        with_src_parent: bool = False,
    ) -> None:
        """Copy a file or folder as a shell's copy command does (into an existing folder
        under the source's own name); the destination may be overwritten.

        Args:
            bucket: the destination bucket.
            key: the destination key.
            src_key: the source key, in `src_bucket` or else in `bucket`.
            recursive: copy a folder (default False: a folder is refused).
            copy_metadata: copy the objects' metadata too (default False).
            src_bucket: the source bucket, or None (the default) for `bucket`.
            max_depth: folder levels to copy, or None (the default) for all.
            with_src_parent: copy a folder into a sub-folder of `key` named after it
                (default False).

        Raises:
            QelException: a failure (a missing source, a folder without `recursive`, ...).
        """

    def rename(
        self,
        bucket: str,
        key: str,
        src_key: str,
        recursive: bool = False,
        copy_metadata: bool = False,
        src_bucket: str | None = None,
    ) -> None:
        """Rename (move) a file or folder to `key`; the destination may be overwritten and
        missing parent folders are made.

        Args:
            bucket: the destination bucket.
            key: the destination key (ending in "/": into that folder).
            src_key: the source key, in `src_bucket` or else in `bucket`.
            recursive: rename a folder (default False: a folder is refused).
            copy_metadata: keep the metadata where the rename copies (default False).
            src_bucket: the source bucket, or None (the default) for `bucket`.

        Raises:
            QelException: a failure.
        """

    def walk(
        self, bucket: str, prefix: str, max_keys: int = 1000, max_depth: int | None = None
    ) -> WalkStream:
        """Walk the folders under `prefix` recursively; no request is sent until the first step.

        Args:
            prefix: the folder to walk ("" for the whole bucket).
            max_keys: page size (default 1000).
            max_depth: folder levels to descend, None (the default) or below 1: no limit.

        Returns:
            A `WalkStream`; its steps yield `(prefix, ListObjectsResult)`.
        """

    def head_bucket(self, bucket: str) -> QelBucket:
        """The bucket's record.

        Raises:
            QelException: e.g. a missing bucket (status 404).
        """

    def create_bucket(self, bucket: str, bucket_type: str | None = None) -> None:
        """Create a bucket of `bucket_type`, "fns" (flat, the default for None) or "hns"
        (hierarchical).

        Raises:
            QelException: the service refused it.
        """

    def delete_bucket(self, bucket: str) -> None:
        """Delete a bucket.

        Raises:
            QelException: the service refused it.
        """

    def get_bucket_type(self, bucket: str) -> str:
        """The bucket's type: "fns" (flat) or "hns" (hierarchical).

        Raises:
            QelException: e.g. a missing bucket.
        """

    def list_buckets(
        self, project_name: str | None = None, bucket_type: str | None = None
    ) -> list[QelBucket]:
        """The buckets, optionally only of a project or of a type (None: no filter).

        Returns:
            The buckets (their `az_redundancy` is "").

        Raises:
            QelException: the service refused it.
        """

    def head_object(self, bucket: str, key: str) -> QelObject:
        """The object's record.

        Raises:
            QelException: e.g. a missing object (status 404).
        """

    def batch_get_objects(
        self,
        objects: Sequence[_ObjectEntry],
        prefetch_concurrency: int = 0,
        fetch_etag_size: bool = False,
        fixed_part_size: bool = False,
        read_part_size: int | None = None,
    ) -> list[ReadStream]:
        """Open read streams for several objects.

        Args:
            objects: (bucket, key, etag or None, size in bytes or None, crc64 or None) for
                each object (a sequence of 5-tuples).
            prefetch_concurrency: above 0, start each stream's first fetch, this many at a
                time over the batch (default 0: at the first read).
            fetch_etag_size: head each object whose etag or size is not given (default False).
            fixed_part_size: fetch ranges of the part size only (default False).
            read_part_size: bytes per ranged fetch, or None (the default) for the client's
                `part_size`.

        Returns:
            The streams, in the order of `objects`.

        Raises:
            QelException: a head request failed (with `fetch_etag_size`); no stream is made.
            TypeError: an entry that is not a 5-tuple, or `objects` given as a str.
        """

    def get_object(
        self,
        bucket: str,
        key: str,
        etag: str | None = None,
        size: int | None = None,
        crc64: int | None = None,
        preload: bool = False,
        fixed_part_size: bool = False,
        with_sliding_window: bool = False,
        read_part_size: int | None = None,
    ) -> ReadStream:
        """Open a read stream; sends nothing (unless `preload`) and never fails: a missing
        object shows at the first read (and as `size() == -1`).

        Args:
            etag: the object's etag when known (None, the default: learned by the first fetch).
            size: the object's size in bytes when known (None: learned).
            crc64: the object's CRC-64 when known (None: learned).
            preload: start the first fetch now (default False: at the first read).
            fixed_part_size: fetch ranges of the part size only (default False).
            with_sliding_window: keep fetching ahead of the reads in a sliding window
                (default False).
            read_part_size: bytes per ranged fetch, or None (the default) for the client's
                `part_size`.

        Returns:
            A `ReadStream`.
        """

    def put_object(
        self,
        bucket: str,
        key: str,
        storage_class: str | None = None,
        write_part_size: int | None = None,
        content_type: str | None = None,
        forbid_overwrite: bool = False,
    ) -> WriteStream:
        """Open a write stream for a new object (it exists once the stream is closed).

        Args:
            storage_class: e.g. "STANDARD" or "IA", or None (the default: the bucket's).
            write_part_size: bytes per uploaded part, or None (the default) for the client's
                `part_size`.
            content_type: the object's content type, or None (the default).
            forbid_overwrite: fail rather than replace an existing object (default False).

        Returns:
            A `WriteStream`.

        Raises:
            QelException: the stream cannot be made.
        """

    def append_object(
        self,
        bucket: str,
        key: str,
        etag: str,
        size: int,
        crc64: int,
        storage_class: str | None = None,
        write_part_size: int | None = None,
        content_type: str | None = None,
        forbid_overwrite: bool = False,
    ) -> WriteStream:
        """Open a write stream that appends to an appendable object.

        Args:
            etag: the object's current etag.
            size: the object's current size in bytes (writes go on from there).
            crc64: the object's current CRC-64.
            storage_class, write_part_size, content_type, forbid_overwrite: as in `put_object`.

        Returns:
            A `WriteStream`.

        Raises:
            QelException: the stream cannot be made.
            TypeError: `etag`, `size` or `crc64` missing or None.
        """

    def put_object_directly(
        self,
        bucket: str,
        key: str,
        content_type: str | None = None,
        storage_class: str | None = None,
        data: bytes | None = None,
        forbid_overwrite: bool = False,
    ) -> None:
        """Upload an object held in memory in one request.

        Args:
            content_type: the object's content type, or None (the default).
            storage_class: the storage class, or None (the default).
            data: the object's bytes (bytearray and memoryview are refused); None (the
                default) writes an empty object.
            forbid_overwrite: fail rather than replace an existing object (default False).

        Raises:
            QelException: the service refused it.
        """

    def delete_object(self, bucket: str, key: str) -> None:
        """Delete one object (a missing key is whatever the service answers).

        Raises:
            QelException: the service refused it.
        """

    def delete_folder(self, bucket: str, folder: str, recursive: bool = False) -> None:
        """Delete a folder; with `recursive` True (default False) also what it holds.

        Raises:
            QelException: a failure (e.g. a folder that is not empty without `recursive`).
        """

    def close(self) -> None:
        """Close the client: its streams' tasks end and its threads stop. A second close
        returns at once. Never raises."""

@final
class QelAsyncClient:
    """Python async-facing QEL client.

    Takes the same arguments as `QelClient` (construction itself is synchronous) and has the
    same methods with the same arguments, but each method returns at once an asyncio future
    of the loop running in the calling thread: the operation starts at the call, awaited or
    not, and awaiting gives what the `QelClient` method returns (asynchronous stream classes
    in place of the blocking ones) or raises what it raises. Argument errors, and calling
    with no running loop (`RuntimeError`), are raised by the call itself. Cancelling the
    future abandons the operation.
    """

    def __new__(
        cls,
        region: str = ...,
        endpoint: str = ...,
        ak: str = ...,
        sk: str = ...,
        part_size: int = 8388608,
        max_retry_count: int = 3,
        max_prefetch_tasks: int = 3,
        shared_prefetch_tasks: int = 32,
        enable_crc: bool = True,
        max_upload_part_tasks: int = 3,
        shared_upload_part_tasks: int = 32,
        dns_cache_async_refresh: bool = False,
        use_global_runtime: bool = False,
        max_upload_part_copy_tasks: int = 3,
        shared_upload_part_copy_tasks: int = 32,
        connection_timeout: int = 10000,
        request_timeout: int = 120000,
        user_agent_conf: tuple[str, str] | None = None,
        security_token: str | None = None,
        cloud_type: str | None = None,
        service_name: str | None = None,
        idc: str | None = None,
        cluster: str | None = None,
        addr_family: str | None = None,
    ) -> Self:
        """Make a client; see `QelClient` for the arguments (time-outs in integer
        milliseconds) and what it raises."""

    @property
    def region(self) -> str: ...
    @property
    def endpoint(self) -> str: ...
    @property
    def ak(self) -> str: ...
    @property
    def sk(self) -> str: ...
    @property
    def part_size(self) -> int: ...
    @property
    def max_retry_count(self) -> int: ...
    @property
    def max_prefetch_tasks(self) -> int: ...
    @property
    def shared_prefetch_tasks(self) -> int: ...
    @property
    def enable_crc(self) -> bool: ...
    @property
    def max_upload_part_tasks(self) -> int: ...
    @property
    def shared_upload_part_tasks(self) -> int: ...
    @property
    def dns_cache_async_refresh(self) -> bool: ...
    @property
    def use_global_runtime(self) -> bool: ...
    @property
    def max_upload_part_copy_tasks(self) -> int: ...
    @property
    def shared_upload_part_copy_tasks(self) -> int: ...
    @property
    def connection_timeout(self) -> int:
        """The connection time-out given, in milliseconds."""

    @property
    def request_timeout(self) -> int:
        """The request time-out given, in milliseconds."""

    @property
    def user_agent_conf(self) -> tuple[str, str]:
        """(product, version) of the user agent, the default filled in."""

    @property
    def security_token(self) -> str | None: ...
    @property
    def cloud_type(self) -> str | None: ...
    @property
    def service_name(self) -> str | None: ...
    @property
    def idc(self) -> str | None: ...
    @property
    def cluster(self) -> str | None: ...
    @property
    def addr_family(self) -> str | None: ...
    def __getnewargs__(
        self,
    ) -> tuple[
        str,
        str,
        str,
        str,
        int,
        int,
        int,
        int,
        bool,
        int,
        int,
        bool,
        bool,
        int,
        int,
        int,
        int,
        tuple[str, str],
        str | None,
        str | None,
        str | None,
        str | None,
        str | None,
        str | None,
    ]:
        """The 24 constructor arguments, in order."""

    def list_objects(
        self,
        bucket: str,
        prefix: str = ...,
        max_keys: int = 1000,
        delimiter: str = ...,
        continuation_token: str = ...,
        start_after: str = ...,
        list_background_buffer_count: int = 1,
        prefetch_concurrency: int = 0,
        distributed_info: tuple[int, int, int, int] | None = None,
        fixed_part_size: bool = False,
        delimiter_recursive: bool = False,
    ) -> asyncio.Future[AsyncListStream]:
        """Return an awaitable that creates an async object listing stream.

        Arguments as `QelClient.list_objects` (prefix, delimiter, continuation_token and
        start_after default to ""; `distributed_info` (a, b, c, d) keeps the i-th object when
        i % a == b and of those the j-th when j % c == d). Never fails: errors of the listing
        are raised by the stream's steps.
        """

    def list_objects_from_local_files(
        self,
        local_files: Sequence[str],
        max_keys: int = 1000,
        list_background_buffer_count: int = 1,
        prefetch_concurrency: int = 0,
        distributed_info: tuple[int, int, int, int] | None = None,
        fixed_part_size: bool = False,
    ) -> asyncio.Future[AsyncIteratorStream]:
        """Return an awaitable that creates an async stream from local file object keys.

        Arguments as `QelClient.list_objects_from_local_files`.
        """

    def lookup(self, bucket: str, key: str) -> asyncio.Future[QelInode | None]:
        """Return an awaitable that looks up object or directory metadata: a `QelInode`, or
        None for a missing key."""

    def touch(self, bucket: str, key: str, content_type: str | None = None) -> asyncio.Future[str]:
        """Return an awaitable that creates or replaces an empty object; resolves to its etag."""

    def mkdir(
        self,
        bucket: str,
        folder: str,
        content_type: str | None = None,
        create_parents: bool = False,
        check_exists: bool = False,
    ) -> asyncio.Future[str]:
        """Return an awaitable that creates a folder marker object; resolves to its etag.
        Arguments as `QelClient.mkdir`."""

    def delete(self, bucket: str, key: str, recursive: bool = False) -> asyncio.Future[None]:
        """Return an awaitable that deletes an object or folder (as `QelClient.delete`)."""

    def copy(
        self,
        bucket: str,
        key: str,
        src_key: str,
        recursive: bool = False,
        copy_metadata: bool = False,
        src_bucket: str | None = None,
        max_depth: int | None = None,
        with_src_parent: bool = False,
    ) -> asyncio.Future[None]:
        """Return an awaitable that copies an object or folder (as `QelClient.copy`)."""

    def rename(
        self,
        bucket: str,
        key: str,
        src_key: str,
        recursive: bool = False,
        copy_metadata: bool = False,
        src_bucket: str | None = None,
    ) -> asyncio.Future[None]:
        """Return an awaitable that renames an object or folder (as `QelClient.rename`)."""

    def walk(
        self, bucket: str, prefix: str, max_keys: int = 1000, max_depth: int | None = None
    ) -> asyncio.Future[AsyncWalkStream]:
        """Return an awaitable that creates an async recursive listing stream (as
        `QelClient.walk`). Never fails: errors come with the steps."""

    def head_bucket(self, bucket: str) -> asyncio.Future[QelBucket]:
        """Return an awaitable that fetches bucket metadata."""

    def create_bucket(self, bucket: str, bucket_type: str | None = None) -> asyncio.Future[None]:
        """Return an awaitable that creates a bucket ("fns" when `bucket_type` is None)."""

    def delete_bucket(self, bucket: str) -> asyncio.Future[None]:
        """Return an awaitable that deletes a bucket."""

    def get_bucket_type(self, bucket: str) -> asyncio.Future[str]:
        """Return an awaitable that fetches the bucket type: "fns" or "hns"."""

    def list_buckets(
        self, project_name: str | None = None, bucket_type: str | None = None
    ) -> asyncio.Future[list[QelBucket]]:
        """Return an awaitable that lists buckets."""

    def head_object(self, bucket: str, key: str) -> asyncio.Future[QelObject]:
        """Return an awaitable that fetches object metadata."""

    def batch_get_objects(
        self,
        objects: Sequence[_ObjectEntry],
        prefetch_concurrency: int = 0,
        fetch_etag_size: bool = False,
        fixed_part_size: bool = False,
        read_part_size: int | None = None,
    ) -> asyncio.Future[list[AsyncReadStream]]:
        """Return an awaitable that creates async read streams for several objects (in the
        order of `objects`; arguments as `QelClient.batch_get_objects`)."""

    def get_object(
        self,
        bucket: str,
        key: str,
        etag: str | None = None,
        size: int | None = None,
        crc64: int | None = None,
        preload: bool = False,
        fixed_part_size: bool = False,
        with_sliding_window: bool = False,
        read_part_size: int | None = None,
    ) -> asyncio.Future[AsyncReadStream]:
        """Return an awaitable that creates an async read stream for an object (arguments as
        `QelClient.get_object`; sizes in bytes). Never fails: a missing object shows at the
        first read."""

    def put_object(
        self,
        bucket: str,
        key: str,
        storage_class: str | None = None,
        write_part_size: int | None = None,
        content_type: str | None = None,
        forbid_overwrite: bool = False,
    ) -> asyncio.Future[AsyncWriteStream]:
        """Return an awaitable that creates an async write stream for an object (arguments
        as `QelClient.put_object`)."""

    def append_object(
        self,
        bucket: str,
        key: str,
        etag: str,
        size: int,
        crc64: int,
        storage_class: str | None = None,
        write_part_size: int | None = None,
        content_type: str | None = None,
        forbid_overwrite: bool = False,
    ) -> asyncio.Future[AsyncWriteStream]:
        """Return an awaitable that creates an async append write stream (arguments as
        `QelClient.append_object`)."""

    def put_object_directly(
        self,
        bucket: str,
        key: str,
        content_type: str | None = None,
        storage_class: str | None = None,
        data: bytes | None = None,
        forbid_overwrite: bool = False,
    ) -> asyncio.Future[None]:
        """Return an awaitable that uploads an in-memory object (`data` is copied at the
        call; None writes an empty object)."""

    def delete_object(self, bucket: str, key: str) -> asyncio.Future[None]:
        """Return an awaitable that deletes one object."""

    def delete_folder(
        self, bucket: str, folder: str, recursive: bool = False
    ) -> asyncio.Future[None]:
        """Return an awaitable that deletes a folder."""

    def close(self) -> asyncio.Future[None]:
        """Return an awaitable that closes the client (resolves to None; never fails)."""

def init_tracing_log(directives: str, directory: str, file_name_prefix: str) -> None:
    """Switch the module's logging on: one log file per day in `directory`.

    Only the first set-up of the process (by this function or `init_tracing_logs`) takes
    effect; later calls do nothing. Nothing is reported: a bad directive or a folder that
    cannot be written sets nothing up (no file appears), and a later call may try again.

    Args:
        directives: one level ("error", "warn", "info", "debug", "trace") for the module's
            own lines, or "target=level".
        directory: the folder of the log files ("" sets nothing up).
        file_name_prefix: the files are named "{file_name_prefix}.YYYY-MM-DD".

    Raises:
        TypeError: an argument that is not a str.
    """

def init_tracing_logs(
    directory: str, common_log: str, common_level: str, audit_log: str, audit_level: str
) -> None:
    """Switch the module's logging on with a log file per target in `directory`.

    Only the first set-up of the process takes effect (see `init_tracing_log`); nothing is
    reported, and a bad level or a folder that cannot be written sets nothing up.

    Args:
        directory: the folder of the log files.
        common_log: the name of the module's ordinary log file ("" for "common").
        common_level: its level, e.g. "info" ("" for "warn").
        audit_log: the name of the audit log file ("" for none).
        audit_level: its level ("" for none).

    Raises:
        TypeError: an argument that is not a str.
    """

def async_write_profile(seconds: int, file_path: str, image_width: int = 1200) -> None:
    """Profile the process's CPU for `seconds` seconds in the background, then write a
    flame graph; returns at once.

    Args:
        seconds: how long to sample, in seconds (0 or below: nothing happens).
        file_path: the HTML file to write ("" for "cpu_profile.html"; ".html" is appended
            when missing); its folder is made.
        image_width: width of the graph in pixels (default 1200; 0 means 1200).

    Raises:
        TypeError: a bad argument.
        OverflowError: a negative `image_width`.
    """

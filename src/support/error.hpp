// Every failure the library can report, by code. Each code has one row in the
// table of error.cpp: its kind, which decides the Python exception, and its
// message with "{}" where the fields go, in order. Messages are made from the
// table only, never assembled where the error is found.
//
// Adding an error: a code here with its note, its row in error.cpp, then
// `throw_error(ErrorCode::x, {fields...})` (or `fail` for an internal failure)
// where it is found.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>

#include "support/alloc.hpp"

namespace norvane {

// What went wrong, as the caller sees it.
enum class ErrorKind : std::uint8_t {
  type,           ///< an argument of the wrong type: TypeError
  value,          ///< an argument of the right type but a bad value: ValueError
  unknown_taxon,  ///< a taxon name the collection does not hold: ValueError
  index,          ///< an index outside its range: IndexError
  text,           ///< input text that is not what it should be, with its place: ValueError
  io,             ///< the operating system refused a file: OSError with its errno
  memory,         ///< a request larger than memory can hold: MemoryError
  internal,       ///< a broken invariant or a load of the file loader: InternalFailure
};

enum class ErrorCode : std::uint16_t {
  // Internal failures and the loader's results, with their fixed texts.
  taxon_not_found,            ///< a name of tally_single_quintet is not a taxon
  could_not_read_file,        ///< the loader could not open the file
  error_reading_file,         ///< the loader could not read the file, or a line is not UTF-8
  load_failed,                ///< {loader text}: a TreeSet(path) that could not load
  index_out_of_bounds,        ///< {len} {index}: a checked read out of range
  table_out_of_bounds,        ///< a read outside the LCA index's range-minimum table
  invalid_bipartitions,       ///< a quintet restriction that matches no shape
  tree_too_large,             ///< {limit}: a tree with more nodes than a NodeId can number
  collection_too_large,       ///< {limit}: a collection with more taxa than a TaxonId can number
  python_call_failed,         ///< the interpreter failed a call the binding cannot do without
  class_init_failed,          ///< the TreeSet class could not be made
  failure_class_init_failed,  ///< the InternalFailure class could not be made
  all_append_failed,          ///< {rendered error}: "TreeSet" could not join __all__
  unexpected_exception,       ///< {what()}: a C++ exception of the standard library
  unknown_exception,          ///< a C++ exception of no known type
  returned_failure,           ///< an InternalFailure came back from Python code without a message
  // Argument binding of TreeSet() and tally_single_quintet.
  too_many_positional,  ///< {function} {parameters} {given} {"was"/"were"}
  unexpected_keyword,   ///< {function} {keyword}
  multiple_values,      ///< {function} {parameter}
  missing_arguments,    ///< {function} {count} {"argument"/"arguments"} {names}
  cannot_convert,       ///< {type} {target}: an argument of the wrong type
  argument_wrapped,     ///< {parameter} {message}: a conversion error, with its argument
  names_length,         ///< {length}: names is not a tuple of five
  // The calls beyond TreeSet(path) and tally_single_quintet.
  data_type,         ///< {type}: from_text data that is neither bytes nor str
  data_not_utf8,     ///< {byte offset}: from_text data whose line is not UTF-8
  rows_type,         ///< {argument} {width} {width} {type}: not a sequence of rows or an array
  rows_dtype,        ///< {argument} {width} {width} {dtype}: an array of neither names nor integers
  rows_shape,        ///< {argument} {width} {shape}: an array of the wrong shape
  row_type,          ///< {argument} {row} {width} {type}: a row that is not a sequence
  row_length,        ///< {argument} {row} {width} {length}: a row of the wrong length
  taxon_name_type,   ///< {argument} {row} {column} {type}: a name that is not a str
  unknown_taxon,     ///< {argument} {row} {repr}: a name that is not a taxon
  taxon_index,       ///< {argument} {row} {column} {value} {limit}: a taxon index out of range
  trees_shape,       ///< {shape}: trees= that is not one-dimensional
  trees_dtype,       ///< {dtype}: trees= that is not an integer array
  tree_index,        ///< {position} {value} {limit}
  threads_type,      ///< {type}: threads= that is not an integer
  threads_range,     ///< {repr}: threads= out of range
  no_array_data,     ///< an array whose interface has no data address
  out_of_memory,     ///< {bytes}: an allocation that failed, where failures throw
  weights_shape,     ///< {shape}: weights= that is not one-dimensional
  weights_dtype,     ///< {dtype}: weights= that is not an array of real numbers
  weights_length,    ///< {length} {count} {"tree"/"entry of trees"}: one weight per tree it is not
  weight_value,      ///< {position} {repr}: a weight that is negative, NaN or infinite
  weights_overflow,  ///< {row} {shape}: a weighted sum past the largest float64
  // branch_counts with weights: a sum past the largest float64.
  branch_weights_overflow,  ///< {branch}: the weights of the genes that decide a branch
  total_weights_overflow,   ///< the weighted count of resolved gene quartets
  // TreeSet.check_batch_arguments: the batch calls' checks without a TreeSet.
  batch_kind,         ///< {repr}: a kind other than "quintets" or "quartets"
  batch_keyword,      ///< {function} {name}: a required keyword argument left out
  batch_taxa_type,    ///< {type}: taxa= that is not a sequence of str
  batch_taxon_type,   ///< {position} {type}: an entry of taxa= that is not a str
  batch_taxon_twice,  ///< {position} {repr}: a name that taxa= holds twice
  batch_tree_count,   ///< {repr}: tree_count= that is not an int of at least 0
  read_part_type,     ///< {type}: part= of TreeSet.read that is not a pair of ints
  read_part_value,    ///< {repr}: part= whose index or count is out of range
  // TreeSet.read: its files, their text and its arguments.
  file_open_failed,          ///< {file} {strerror}: a file that cannot be opened
  file_read_failed,          ///< {file} {strerror}: a read from a file failed
  gzip_corrupt,              ///< {file} {zlib's message}: gzip data that does not inflate
  gzip_truncated,            ///< {file}: gzip data that ends inside a member
  text_not_utf8,             ///< {file} {line} {column}: bytes that are not UTF-8
  text_unexpected,           ///< {file} {line} {column} {expected} {found}: a token out of place
  text_unclosed_comment,     ///< {file} {line} {column}: a '[' without its ']'
  text_unclosed_quote,       ///< {file} {line} {column}: a quoted label without its closing quote
  text_empty_leaf,           ///< {file} {line} {column} {found}: a leaf without a label
  text_duplicate_leaf,       ///< {file} {line} {column} {label}: one taxon on two leaves of a tree
  text_unknown_translate,    ///< {file} {line} {column} {label}: a leaf the TRANSLATE table leaves undefined
  text_no_trees_block,       ///< {file}: a NEXUS file without a TREES block
  text_branch_length,        ///< {file} {line} {column} {text}: a branch length that is no number
  text_support_index,        ///< {file} {line} {column} {label} {index}: a support label without that value
  text_too_many_nodes,       ///< {file} {line} {column} {limit}: a tree past the node limit
  text_too_many_taxa,        ///< {file} {line} {column} {limit}: a collection past the taxon limit
  text_token_too_long,       ///< {file} {line} {column} {limit}: a label or number of more than limit bytes
  text_mixed_support_scale,  ///< {file} {line} {column} {label} twice: a proportion and a percentage
  text_annotation_support,   ///< {file} {line} {column} {key} {value}: prob= or posterior= that is no
                             ///< proportion
  text_no_support,           ///< {file}: min_support given, no inner edge of the file has support (a warning)
  paths_type,                ///< {type}: paths= that is neither a path nor a sequence of them
  path_type,                 ///< {position} {type}: an item of paths= that is not a path
  paths_empty,               ///< paths= that names no file
  option_type,               ///< {option} {what it must be} {type}: an option of the wrong type
  min_support_range,         ///< {repr}: min_support= outside [0, 1]
  min_length_range,          ///< {repr}: min_length= that is negative or not finite
  support_scale_value,       ///< {repr}: support_scale= that names no scale
  support_index_range,       ///< {repr}: support_index= beyond any 64-bit index
  path_null_byte,            ///< {position}: a path of paths= that holds a NUL byte
  species_tree_count,        ///< {count}: a species tree text that holds no tree or several
  species_tree_type,         ///< {type}: a species tree that is neither str nor bytes
  species_names_length,      ///< {length} {taxa}: names= of another length than the taxa
  species_name_type,         ///< {position} {type}: an item of names= that is neither str nor None
  species_names_and_groups,  ///< branch_counts given both groups= and the deprecated names=
  // Groups of taxa: groups= and the rows that name groups.
  groups_type,                ///< {type}: groups= that is not a mapping
  groups_mixed,               ///< {key} {key} {type}: values of both directions in one mapping
  group_name_type,            ///< {type}: a group name that is not a str
  group_members_type,         ///< {group} {type}: members that are not an iterable of taxa
  group_taxon_type,           ///< {group} {type}: a member that is neither a name nor an index
  group_unknown_taxon,        ///< {group} {repr}: a member that is not a taxon
  group_taxon_index,          ///< {group} {value} {limit}: a member index out of range
  group_empty,                ///< {group}: a group without members
  group_overlap,              ///< {taxon} {group} {group}: a taxon in two groups
  group_rows_type,            ///< {argument} {width} {width} {type}: not a sequence of rows or an array
  group_rows_dtype,           ///< {argument} {width} {width} {dtype}: an array of neither names nor integers
  group_row_type,             ///< {argument} {row} {width} {type}: a row that is not a sequence
  group_row_length,           ///< {argument} {row} {width} {length}: a row of the wrong length
  group_row_name_type,        ///< {argument} {row} {column} {type}: a group that is neither str nor int
  unknown_group,              ///< {argument} {row} {repr}: a name that is no group
  group_index,                ///< {argument} {row} {column} {value} {limit}: a group index out of range
  group_repeated,             ///< {argument} {row} {repr}: a row that names a group twice
  normalize_without_groups,   ///< normalize=True without groups=
  group_count_overflow,       ///< {argument} {row}: a count over groups past 2^64 - 1
  group_tree_count_overflow,  ///< {tree}: a count of the per-tree form past 2^64 - 1
  sequence_edge_node,         ///< {edge} {node} {nodes}: an edge of a tree sequence names no node
  sequence_edge_order,        ///< {which} {edges}: an edge order that is not a permutation
  sequence_column_length,     ///< {column} {expected} {got}: a column of a tree sequence of the wrong length
  sequence_edges_type,        ///< {type}: the edge columns not given as a tuple of six arrays
  many_groups_count,          ///< {groups}: a topology count of groups outside 4 to 8
  sequence_group_count,       ///< {groups}: tree sequence counts in a number of groups not served
  count_,                     // not a code: the number of codes
};

// One field of a message: a text, borrowed until the message is made, or an
// integer in decimal.
class ErrorField {
 public:
  ErrorField(std::string_view text) : text_(text) {}
  ErrorField(const char* text) : text_(text) {}
  ErrorField(const String& text) : text_(text) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  ErrorField(T value) {
    auto end = std::to_chars(digits_, digits_ + sizeof digits_, value).ptr;
    text_ = std::string_view(digits_, static_cast<std::size_t>(end - digits_));
  }
  ErrorField(const ErrorField&) = delete;
  ErrorField& operator=(const ErrorField&) = delete;

  std::string_view text() const { return text_; }

 private:
  char digits_[24];
  std::string_view text_;
};

using ErrorFields = std::initializer_list<ErrorField>;

ErrorKind kind_of(ErrorCode code);

// A failure with its message made. Thrown as it is by throw_error; the entry
// point raises it as the exception of its kind.
struct Error {
  ErrorCode code;
  String message;
  int os_error = 0;  // errno, for kind io
  // For kind io: the file's name and the system's text for os_error, which
  // OSError gets as its filename and strerror, as open() gives them.
  String os_file;
  String os_text;
  // The byte offset the error names, for data_not_utf8: the exception's
  // `offset`, so that a caller need not read it back from the message. For
  // out_of_memory, the bytes asked for: its message may be left empty, to be
  // made where the error is raised (support/alloc.hpp).
  std::uint64_t offset = 0;

  ErrorKind kind() const { return kind_of(code); }
};

// The message of `code` with `fields` in its places.
String error_message(ErrorCode code, ErrorFields fields = {});
Error make_error(ErrorCode code, ErrorFields fields = {}, int os_error = 0);
[[noreturn]] void throw_error(ErrorCode code, ErrorFields fields = {}, int os_error = 0);

// A value, or the error that stopped it being made.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : value_(std::move(error)) {}

  bool ok() const { return value_.index() == 0; }
  T& value() { return std::get<0>(value_); }
  const Error& error() const { return std::get<1>(value_); }
  // The value, or the error thrown.
  T take() {
    if (!ok()) throw std::get<1>(std::move(value_));
    return std::get<0>(std::move(value_));
  }

 private:
  std::variant<T, Error> value_;
};

}  // namespace norvane

#include "support/error.hpp"

#include <array>

namespace norvane {

namespace {

struct ErrorEntry {
  ErrorCode code;
  ErrorKind kind;
  std::string_view format;
};

using enum ErrorKind;

// In the order of ErrorCode; a static_assert below holds the two together.
constexpr ErrorEntry kErrors[] = {
    {ErrorCode::taxon_not_found, internal, "Taxon not found"},
    {ErrorCode::could_not_read_file, internal, "Could not read file"},
    {ErrorCode::error_reading_file, internal, "Error reading file"},
    {ErrorCode::load_failed, internal, "Failed to load tree collection: \"{}\""},
    {ErrorCode::index_out_of_bounds, internal, "index out of bounds: the len is {} but the index is {}"},
    {ErrorCode::table_out_of_bounds, internal,
     "index out of bounds: the index into the two-dimensional array is out of bounds"},
    {ErrorCode::invalid_bipartitions, internal, "Invalid bipartitions"},
    {ErrorCode::tree_too_large, internal, "A tree has more than {} nodes"},
    {ErrorCode::collection_too_large, internal, "A collection has more than {} taxa"},
    {ErrorCode::python_call_failed, internal, "Python API call failed"},
    {ErrorCode::class_init_failed, internal, "An error occurred while initializing class TreeSet"},
    {ErrorCode::failure_class_init_failed, internal,
     "An error occurred while initializing class InternalFailure"},
    {ErrorCode::all_append_failed, internal, "could not append __name__ to __all__: {}"},
    {ErrorCode::unexpected_exception, internal, "unexpected native exception: {}"},
    {ErrorCode::unknown_exception, internal, "unexpected native exception"},
    {ErrorCode::returned_failure, internal,
     "an internal failure came back from Python code without a message"},

    {ErrorCode::too_many_positional, type, "{} takes {} positional arguments but {} {} given"},
    {ErrorCode::unexpected_keyword, type, "{} got an unexpected keyword argument '{}'"},
    {ErrorCode::multiple_values, type, "{} got multiple values for argument '{}'"},
    {ErrorCode::missing_arguments, type, "{} missing {} required positional {}: {}"},
    {ErrorCode::cannot_convert, type, "'{}' object cannot be converted to '{}'"},
    {ErrorCode::argument_wrapped, type, "argument '{}': {}"},
    {ErrorCode::names_length, value, "Expected tuple of length 5, but got tuple of length {}."},

    {ErrorCode::data_type, type, "data must be bytes or str, not '{}'"},
    {ErrorCode::data_not_utf8, text, "data is not valid UTF-8: the line at byte offset {}"},
    {ErrorCode::rows_type, type,
     "{} must be a sequence of {}-tuples of taxon names or an integer array of shape (m, {}), not '{}'"},
    {ErrorCode::rows_dtype, type,
     "{} must be a sequence of {}-tuples of taxon names or an integer array of shape (m, {}), "
     "not an array of dtype {}"},
    {ErrorCode::rows_shape, value, "{} must have shape (m, {}), not {}"},
    {ErrorCode::row_type, type, "{}[{}]: expected a sequence of {} taxon names, not '{}'"},
    {ErrorCode::row_length, value, "{}[{}]: expected {} taxon names, got {}"},
    {ErrorCode::taxon_name_type, type, "{}[{}][{}]: taxon names must be str, not '{}'"},
    {ErrorCode::unknown_taxon, unknown_taxon, "{}[{}]: unknown taxon {}"},
    {ErrorCode::taxon_index, index, "{}[{}, {}]: taxon index {} is outside [0, {})"},
    {ErrorCode::trees_shape, value, "trees must be a 1-D array of tree indexes, not of shape {}"},
    {ErrorCode::trees_dtype, type,
     "trees must be an integer array of tree indexes, not an array of dtype {}"},
    {ErrorCode::tree_index, index, "trees[{}]: tree index {} is outside [0, {})"},
    {ErrorCode::threads_type, type, "threads must be a positive int or None, not '{}'"},
    {ErrorCode::threads_range, value, "threads must be between 1 and 1024, not {}"},
    {ErrorCode::no_array_data, type, "array has no data address"},
    {ErrorCode::out_of_memory, memory, "out of memory: an allocation of {} bytes failed"},
    {ErrorCode::weights_shape, value, "weights must be a 1-D array of tree weights, not of shape {}"},
    {ErrorCode::weights_dtype, type,
     "weights must be a real-valued array of tree weights, not an array of dtype {}"},
    {ErrorCode::weights_length, value, "weights has length {} but needs {}, one per {}"},
    {ErrorCode::weight_value, value, "weights[{}]: weight {} is not a finite number of at least 0"},
    {ErrorCode::weights_overflow, value,
     "the weighted count of row {}, shape {} is larger than a float64 can hold; scale the weights down"},
    {ErrorCode::branch_weights_overflow, value,
     "the weighted count of genes deciding branch {} is larger than a float64 can hold; scale the weights "
     "down"},
    {ErrorCode::total_weights_overflow, value,
     "the weighted count of resolved gene quartets is larger than a float64 can hold; scale the weights "
     "down"},
    {ErrorCode::batch_kind, value, "kind must be 'quintets' or 'quartets', not {}"},
    {ErrorCode::batch_keyword, type, "{}() missing required keyword argument '{}'"},
    {ErrorCode::batch_taxa_type, type, "taxa must be a sequence of taxon names, not '{}'"},
    {ErrorCode::batch_taxon_type, type, "taxa[{}]: taxon names must be str, not '{}'"},
    {ErrorCode::batch_taxon_twice, value, "taxa[{}]: taxon {} is given twice"},
    {ErrorCode::batch_tree_count, value, "tree_count must be an int of at least 0, not {}"},
    {ErrorCode::read_part_type, type, "part must be a pair of ints (index, count), not '{}'"},
    {ErrorCode::read_part_value, value,
     "part must be (index, count) with 0 <= index < count <= 1048576, not {}"},

    {ErrorCode::file_open_failed, io, "could not open {}: {}"},
    {ErrorCode::file_read_failed, io, "could not read {}: {}"},
    {ErrorCode::gzip_corrupt, text, "{}: the gzip data is corrupt ({})"},
    {ErrorCode::gzip_truncated, text, "{}: the gzip data ends early"},
    {ErrorCode::text_not_utf8, text, "{}, line {}, column {}: the bytes there are not valid UTF-8"},
    {ErrorCode::text_unexpected, text, "{}, line {}, column {}: expected {}, found {}"},
    {ErrorCode::text_unclosed_comment, text,
     "{}, line {}, column {}: the comment opened here has no closing ']'"},
    {ErrorCode::text_unclosed_quote, text,
     "{}, line {}, column {}: the quoted label opened here has no closing quote"},
    {ErrorCode::text_empty_leaf, text, "{}, line {}, column {}: expected a leaf label or '(', found {}"},
    {ErrorCode::text_duplicate_leaf, text,
     "{}, line {}, column {}: the leaf label '{}' appears twice in this tree (every leaf needs a label of "
     "its own: name gene copies apart, as A_1 and A_2)"},
    {ErrorCode::text_unknown_translate, text,
     "{}, line {}, column {}: the label '{}' is not defined by the TRANSLATE table"},
    {ErrorCode::text_no_trees_block, text, "{}: expected a TREES block in this NEXUS file, found none"},
    {ErrorCode::text_branch_length, text, "{}, line {}, column {}: expected a branch length, found '{}'"},
    {ErrorCode::text_support_index, text,
     "{}, line {}, column {}: the support label '{}' has no value at support_index {}"},
    {ErrorCode::text_too_many_nodes, text, "{}, line {}, column {}: a tree has more than {} nodes"},
    {ErrorCode::text_too_many_taxa, text, "{}, line {}, column {}: the trees have more than {} taxa"},
    {ErrorCode::text_token_too_long, text,
     "{}, line {}, column {}: a label or number longer than {} bytes starts here"},
    {ErrorCode::text_mixed_support_scale, text,
     "support values of both scales: {}, line {}, column {}: '{}' is a proportion, but {}, line {}, "
     "column {}: '{}' is a percentage; give support_scale='proportion' or support_scale='percent'"},
    {ErrorCode::text_annotation_support, text,
     "{}, line {}, column {}: expected a proportion from 0 to 1 for '{}' in the comment before here, found "
     "'{}'"},
    {ErrorCode::text_no_support, text,
     "{}: no inner edge has a support value, so min_support contracts none of its edges (support is a "
     "numeric label, or prob= or posterior= in a [&...] comment)"},
    {ErrorCode::paths_type, type,
     "paths must be a path (str, bytes or os.PathLike) or a sequence of paths, not '{}'"},
    {ErrorCode::path_type, type, "paths[{}] must be a path (str, bytes or os.PathLike), not '{}'"},
    {ErrorCode::paths_empty, value, "paths must name at least one file"},
    {ErrorCode::option_type, type, "{} must be {}, not '{}'"},
    {ErrorCode::min_support_range, value, "min_support must be a proportion from 0 to 1, not {}"},
    {ErrorCode::min_length_range, value, "min_length must be a finite number of at least 0, not {}"},
    {ErrorCode::support_scale_value, value,
     "support_scale must be 'auto', 'proportion' or 'percent', not {}"},
    {ErrorCode::support_index_range, index, "support_index {} is outside the range of any label's values"},
    {ErrorCode::path_null_byte, value, "paths[{}]: embedded null byte"},

    {ErrorCode::species_tree_count, value, "the species tree text must hold exactly one tree, not {}"},
    {ErrorCode::species_tree_type, type, "species_tree must be Newick text (str or bytes), not '{}'"},
    {ErrorCode::species_names_length, value, "names must hold one entry per taxon: {} given for {} taxa"},
    {ErrorCode::species_name_type, type, "names[{}] must be a str or None, not '{}'"},
    {ErrorCode::species_names_and_groups, type,
     "branch_counts() takes groups= or the deprecated names=, not both"},

    {ErrorCode::groups_type, type,
     "groups must be a mapping of group names to taxa or of taxon names to group names, not '{}'"},
    {ErrorCode::groups_mixed, type,
     "groups must map every taxon to a group name or every group name to taxa, not both: {} maps to a "
     "group name, but {} to '{}'"},
    {ErrorCode::group_name_type, type, "groups: group names must be str, not '{}'"},
    {ErrorCode::group_members_type, type,
     "groups[{}]: expected an iterable of taxon names or indexes, not '{}'"},
    {ErrorCode::group_taxon_type, type, "groups[{}]: a taxon must be a str name or an int index, not '{}'"},
    {ErrorCode::group_unknown_taxon, unknown_taxon, "groups[{}]: unknown taxon {}"},
    {ErrorCode::group_taxon_index, index, "groups[{}]: taxon index {} is outside [0, {})"},
    {ErrorCode::group_empty, value, "groups[{}]: a group needs at least one taxon"},
    {ErrorCode::group_overlap, value, "groups: taxon {} is in both group {} and group {}"},
    {ErrorCode::group_rows_type, type,
     "{} must be a sequence of {}-tuples of group names or an integer array of shape (m, {}), not '{}'"},
    {ErrorCode::group_rows_dtype, type,
     "{} must be a sequence of {}-tuples of group names or an integer array of shape (m, {}), "
     "not an array of dtype {}"},
    {ErrorCode::group_row_type, type, "{}[{}]: expected a sequence of {} group names, not '{}'"},
    {ErrorCode::group_row_length, value, "{}[{}]: expected {} group names, got {}"},
    {ErrorCode::group_row_name_type, type,
     "{}[{}][{}]: a group must be a str name or an int index, not '{}'"},
    {ErrorCode::unknown_group, value, "{}[{}]: unknown group {}"},
    {ErrorCode::group_index, index, "{}[{}, {}]: group index {} is outside [0, {})"},
    {ErrorCode::group_repeated, value, "{}[{}]: group {} appears twice in the row"},
    {ErrorCode::normalize_without_groups, value, "normalize=True needs groups="},
    {ErrorCode::group_count_overflow, value, "{}[{}]: a count over the groups does not fit in 64 bits"},
    {ErrorCode::group_tree_count_overflow, value,
     "row: a count over the groups in tree {} does not fit in 64 bits"},
    {ErrorCode::sequence_edge_node, value, "edge {}: node {} is outside [0, {})"},
    {ErrorCode::sequence_edge_order, value, "the edge {} order is not a permutation of the {} edges"},
    {ErrorCode::sequence_column_length, value, "{}: expected a column of {} entries, got {}"},
    {ErrorCode::sequence_edges_type, type, "edges must be a tuple of six arrays, not '{}'"},
    {ErrorCode::many_groups_count, value, "topology counts take 4 to 8 groups, not {}"},
    {ErrorCode::sequence_group_count, value, "tree sequences are counted in 4 to 8 groups, not {}"},
};

constexpr bool table_in_order() {
  for (std::size_t k = 0; k < std::size(kErrors); ++k)
    if (static_cast<std::size_t>(kErrors[k].code) != k) return false;
  return std::size(kErrors) == static_cast<std::size_t>(ErrorCode::count_);
}
static_assert(table_in_order(), "kErrors holds one row per ErrorCode, in order");

const ErrorEntry& entry_of(ErrorCode code) { return kErrors[static_cast<std::size_t>(code)]; }

}  // namespace

ErrorKind kind_of(ErrorCode code) { return entry_of(code).kind; }

String error_message(ErrorCode code, ErrorFields fields) {
  std::string_view format = entry_of(code).format;
  String message;
  const ErrorField* field = fields.begin();
  for (std::size_t at = 0; at < format.size();) {
    std::size_t hole = format.find("{}", at);
    message.append(format.substr(at, hole - at));
    if (hole == std::string_view::npos) break;
    // A missing field leaves its place empty rather than reading past the list.
    if (field != fields.end()) message.append((field++)->text());
    at = hole + 2;
  }
  return message;
}

Error make_error(ErrorCode code, ErrorFields fields, int os_error) {
  return Error{code, error_message(code, fields), os_error, {}, {}};
}

void throw_error(ErrorCode code, ErrorFields fields, int os_error) {
  throw make_error(code, fields, os_error);
}

}  // namespace norvane

function [inputs, seeded] = model_inputs(caller, model, o)
%MODEL_INPUTS The inputs of an entry, from a model struct.
%   [INPUTS, SEEDED] = MODEL_INPUTS(CALLER, MODEL, O) checks MODEL, a scalar
%   struct of the arguments DROVAK_ARGUMENTS lists, converts its fields to
%   the classes the module takes and fills in the sizes it may leave out
%   (DROVAK_SIMULATE describes the rules). O holds the options of
%   SIMULATION_OPTIONS (its seed and stream are used here). INPUTS is a cell
%   array of the entry's inputs: the 47 arguments in order (drovak_mex), or,
%   with a seed (SEEDED true), the 39 that are not draws, then the seed and
%   the stream (drovak_mex_seeded). Refusals are drovak:wrapper:* errors
%   whose messages start with CALLER.

  % What depends only on the model's field names (and on a seed being
  % given) is worked out once for a layout and kept: the checks of the
  % names, where each argument's field is, the sizes to infer. A model of
  % the same names in the same order takes it as it is; the values are read
  % anew every call. Fields already in the class the module takes, real and
  % full, pass as they are; only the others are converted (and checked).
  persistent layout kept sparse_test names_of
  if isempty(sparse_test)
    % Octave answers cellfun fastest for a function named by text, MATLAB
    % for a handle; Octave's fieldnames checks its input in M code first.
    if exist('OCTAVE_VERSION', 'builtin') ~= 0
      sparse_test = 'issparse';
      names_of = str2func('__fieldnames__');
    else
      sparse_test = @issparse;
      names_of = @fieldnames;
    end
  end
  if ~isstruct(model) || ~isscalar(model)
    refuse('drovak:wrapper:model', caller, ...
           'the model must be a scalar struct');
  end
  seeded = ~isempty(o.seed);
  given = names_of(model);
  if isempty(layout) || layout.seeded ~= seeded || ...
     numel(layout.given) ~= numel(given) || ~all(strcmp(layout.given, given))
    layout = [];
    layout = model_layout(caller, model, given, seeded);
    kept = cell(1, numel(layout.args));
  end
  present = layout.present;
  if layout.in_order % every argument, in argument order
    values = struct2cell(model).';
  else
    values = cell(1, numel(present));
    fields = struct2cell(model);
    values(present) = fields(layout.at(present));
  end

  % The fields the module can take as they are: of its class (int32 or
  % double), real and full. The others are converted in argument order, so
  % that the first refusal is the first argument's.
  ready = cellfun('isreal', values) & ~cellfun(sparse_test, values) & ...
          ((layout.int32 & cellfun('isclass', values, 'int32')) | ...
           (~layout.int32 & cellfun('isclass', values, 'double')));
  if ~all(ready(present))
    [values, kept] = convert(caller, layout, values, ready, kept);
  end

  % Sizes: when all five are given as scalars, checked against their
  % arrays all at once; otherwise (and when one fails) one by one, each
  % taken from its array when not given (check_sizes).
  z = layout.sizes;
  if all(present(z.size)) && all(cellfun('prodofsize', values(z.size)) == 1)
    have = [cellfun('size', values(z.by_rows), 1), ...
            size(values{z.period_source}, z.period_dim), ...
            numel(values{z.group_source})];
    want = max(double([values{z.size}]), 0); % a negative size: no entries
    if ~all(have(z.equal) == want(z.equal)) || ...
       ~all(have(~z.equal) >= want(~z.equal))
      check_sizes(caller, layout, values);
    end
  else
    values = check_sizes(caller, layout, values);
  end
  if seeded
    inputs = [values(~layout.is_draw), {o.seed, o.stream}];
  else
    inputs = values;
  end
end

function [values, kept] = convert(caller, layout, values, ready, kept)
% The fields of VALUES that are not READY converted in argument order (the
% first refusal is the first argument's). An int32 table given in another
% class is converted once and kept with the value it came from: a later
% call whose value is equal (the same class and size, every element equal)
% takes the kept table, which is what converting it would give (equal
% values give equal int32, -0 and 0 alike; NaN is never equal, and never
% converts).
  args = layout.args;
  for k = find(layout.present & ~ready)
    x = values{k};
    if layout.int32(k)
      if ~isempty(kept{k}) && strcmp(class(x), kept{k}.cls) && ...
         isequal(size(x), kept{k}.size) && isequal(x, kept{k}.from)
        values{k} = kept{k}.to;
      else
        values{k} = to_int32(x, args(k), caller);
        if isnumeric(x) && ~issparse(x) && ~isa(x, 'int32')
          kept{k} = struct('cls', class(x), 'size', size(x), 'from', x, ...
                           'to', values{k});
        end
      end
    else
      values{k} = to_double(x, args(k), caller);
    end
  end
end

function layout = model_layout(caller, model, given, seeded)
% The checks of a model's field names (the refusals of MODEL_INPUTS that do
% not depend on the values) and what follows from the names alone.
  args = drovak_arguments();
  names = {args.name};
  extra = setdiff(given, names);
  if ~isempty(extra)
    refuse('drovak:wrapper:unknown_field', caller, ...
           'the model has a field that is not an argument: %s', ...
           extra{1});
  end
  % The draws: one value per slot and period. A seeded call has none of
  % them, any other call all of them.
  is_draw = cellfun(@(d) isequal(d, {'N', 'T'}), {args.shape});
  has_draw = isfield(model, names(is_draw));
  if seeded && any(has_draw)
    refuse('drovak:wrapper:draws', caller, ...
           ['a ''seed'' makes the draws, but the model ' ...
            'has %s: give the draws or a seed, not both'], ...
           strjoin(names(is_draw & isfield(model, names)), ', '));
  end
  if ~seeded && any(has_draw) && ~all(has_draw)
    refuse('drovak:wrapper:missing', caller, ...
           'the model has some draws but not %s', ...
           strjoin(names(is_draw & ~isfield(model, names)), ', '));
  end
  if ~seeded && ~any(has_draw)
    refuse('drovak:wrapper:missing', caller, ...
           ['the model has no draws (%s): give them, or a ' ...
            '''seed'' for the engine to make them'], ...
           strjoin(names(is_draw), ', '));
  end
  inferable = {'n_agents', 'n_periods', 'n_levels', 'n_sites', 'n_groups'};
  for k = 1:numel(args)
    if ~isfield(model, args(k).name) && ~any(strcmp(args(k).name, inferable)) ...
        && ~(seeded && is_draw(k))
      refuse('drovak:wrapper:missing', caller, ...
             'the model has no field %s (argument %d)', ...
             args(k).name, args(k).number);
    end
  end
  % Each argument's position among the fields (0: not given).
  at = zeros(1, numel(args));
  for k = 1:numel(args)
    f = find(strcmp(given, names{k}), 1);
    if ~isempty(f)
      at(k) = f;
    end
  end

  % Sizes: where each is taken from, how the array's dimension must relate
  % to a given size ('equal' or 'atleast'), and how that dimension is named.
  % Without draws, the periods come from a per-period table.
  if seeded
    periods = {'n_periods', 'rule0_track', 4, 'atleast', 'periods'};
  else
    periods = {'n_periods', 'u_exit', 2, 'atleast', 'columns'};
  end
  sources = {
    'n_agents',  'init_history',  1,  'equal',   'rows'
    periods{:}
    'n_levels',  'value_t1',      1,  'equal',   'rows'
    'n_sites',   'site_cdf',      1,  'equal',   'rows'
    'n_groups',  'group_weights', [], 'atleast', 'elements'
  };
  for r = 1:size(sources, 1)   % the names as argument numbers
    sources{r, 1} = find(strcmp(names, sources{r, 1}));
    sources{r, 2} = find(strcmp(names, sources{r, 2}));
  end
  % The same as arrays, for the check of all sizes at once, in the order
  % rows 1, 3, 4 (rows of their arrays), 2 (a dimension of its array), 5
  % (elements).
  order = [1 3 4 2 5];
  sizes = struct('size', [sources{order, 1}], ...
                 'by_rows', [sources{[1 3 4], 2}], ...
                 'period_source', sources{2, 2}, 'period_dim', sources{2, 3}, ...
                 'group_source', sources{5, 2}, ...
                 'equal', strcmp(sources(order, 4)', 'equal'));
  layout = struct('seeded', seeded, 'given', {given}, 'args', {args}, ...
                  'names', {names}, 'at', at, 'present', at > 0, ...
                  'in_order', isequal(at, 1:numel(args)), ...
                  'int32', strcmp({args.class}, 'int32'), ...
                  'is_draw', is_draw, 'sources', {sources}, 'sizes', sizes);
end

function values = check_sizes(caller, layout, values)
% The sizes one by one in the order of the layout's sources: each taken
% from its array when not given, else checked against it; the first that is
% not a scalar or disagrees with its array is refused.
  present = layout.present;
  names = layout.names;
  sources = layout.sources;
  for r = 1:size(sources, 1)
    k = sources{r, 1};
    j = sources{r, 2};
    src = values{j};
    if isempty(sources{r, 3})
      have = numel(src);
    else
      have = size(src, sources{r, 3});
    end
    if ~present(k)
      values{k} = int32(have);
      continue;
    end
    if numel(values{k}) ~= 1
      refuse('drovak:wrapper:size', caller, ...
             'field %s (argument %d) must be a scalar', ...
             names{k}, k);
    end
    want = max(double(values{k}), 0); % a negative size has no entries
    if strcmp(sources{r, 4}, 'equal')
      ok = have == want;
      relation = '';
    else
      ok = have >= want;
      relation = 'at least ';
    end
    if ~ok
      refuse('drovak:wrapper:size', caller, ...
             ['field %s (argument %d) is %d, but %s ' ...
              '(argument %d) has %d %s (needs %s%d)'], ...
             names{k}, k, double(values{k}), names{j}, j, have, ...
             sources{r, 5}, relation, want);
    end
  end
end

function y = to_int32(x, arg, caller)
% x as int32, refusing values int32 cannot hold exactly.
  if isa(x, 'int32')
    if ~isreal(x)
      refuse_complex(arg, caller);
    end
    y = x;
    return;
  end
  if isa(x, 'int64') || isa(x, 'uint64')
    y = wide_to_int32(x, arg, caller);
    return;
  end
  x = numeric_input(x, arg, caller);
  bad = ~isfinite(x);
  if any(bad(:))
    k = find(bad, 1);
    refuse('drovak:wrapper:not_finite', caller, ...
           'field %s (argument %d) must be int32: element %d is %s', ...
           arg.name, arg.number, k, num2str(x(k)));
  end
  bad = x ~= fix(x);
  if any(bad(:))
    k = find(bad, 1);
    refuse('drovak:wrapper:not_integer', caller, ...
           ['field %s (argument %d) must be int32: element %d ' ...
            'is %.17g, not a whole number'], arg.name, arg.number, k, x(k));
  end
  % Comparisons in double: x holds the exact values of the input here.
  bad = x < -2147483648 | x > 2147483647;
  if any(bad(:))
    k = find(bad, 1);
    refuse('drovak:wrapper:out_of_range', caller, ...
           ['field %s (argument %d) must be int32: element %d ' ...
            'is %.17g, outside -2147483648..2147483647'], ...
           arg.name, arg.number, k, x(k));
  end
  y = int32(x);
end

function y = wide_to_int32(x, arg, caller)
% A 64-bit integer array as int32. The range is checked in x's own class:
% as doubles, values beyond 2^53 would round (2^53 + 1 to 2^53) before the
% check and be reported, or accepted, as another number.
  if ~isreal(x)
    refuse_complex(arg, caller);
  end
  bad = x < cast(-2147483648, class(x)) | x > cast(2147483647, class(x));
  if any(bad(:))
    k = find(bad, 1);
    refuse('drovak:wrapper:out_of_range', caller, ...
           ['field %s (argument %d) must be int32: element %d ' ...
            'is %s, outside -2147483648..2147483647'], ...
           arg.name, arg.number, k, integer_text(x(k)));
  end
  y = int32(full(x));
end

function y = to_double(x, arg, caller)
% x as double, refusing values a double cannot hold exactly.
  if isa(x, 'double') && ~issparse(x)
    if ~isreal(x)
      refuse_complex(arg, caller);
    end
    y = x;
    return;
  end
  if isa(x, 'int64') || isa(x, 'uint64')
    if ~isreal(x)
      refuse_complex(arg, caller);
    end
    % Beyond 2^53 not every integer has a double; compared in x's own
    % class, since as a double 2^53 + 1 would already be 2^53.
    limit = cast(2^53, class(x));
    bad = x > limit | x < -limit;   % -limit is 0 for uint64: never true
    if any(bad(:))
      k = find(bad, 1);
      refuse('drovak:wrapper:out_of_range', caller, ...
             ['field %s (argument %d) must be double: element %d ' ...
              'is %s, too large to be held exactly'], arg.name, arg.number, ...
             k, integer_text(x(k)));
    end
  end
  y = numeric_input(x, arg, caller);
end

function x = numeric_input(x, arg, caller)
% A full, real double copy of a numeric or logical input; other classes are
% refused. Every value of the 8-, 16- and 32-bit classes, of single and of
% logical has an exact double.
  if ~(isnumeric(x) || islogical(x))
    refuse('drovak:wrapper:class', caller, ...
           'field %s (argument %d) must be numeric or logical, not %s', ...
           arg.name, arg.number, class(x));
  end
  if ~isreal(x)
    refuse_complex(arg, caller);
  end
  x = double(full(x));
end

function refuse_complex(arg, caller)
  refuse('drovak:wrapper:complex', caller, ...
         'field %s (argument %d) must be real, not complex', ...
         arg.name, arg.number);
end

function refuse(id, caller, format, varargin)
% Raises error ID with a message that starts with CALLER.
  error(id, ['%s: ', format], caller, varargin{:});
end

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

  if ~isstruct(model) || ~isscalar(model)
    refuse('drovak:wrapper:model', caller, ...
           'the model must be a scalar struct');
  end

  args = drovak_arguments();
  names = {args.name};
  given = fieldnames(model);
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
  seeded = ~isempty(o.seed);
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

  values = cell(1, numel(args));
  present = isfield(model, names);
  for k = 1:numel(args)
    if present(k)
      x = model.(args(k).name);
      if strcmp(args(k).class, 'int32')
        values{k} = to_int32(x, args(k), caller);
      else
        values{k} = to_double(x, args(k), caller);
      end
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
  for r = 1:size(sources, 1)
    k = find(strcmp(names, sources{r, 1}));
    j = find(strcmp(names, sources{r, 2}));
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
  if seeded
    inputs = [values(~is_draw), {o.seed, o.stream}];
  else
    inputs = values;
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

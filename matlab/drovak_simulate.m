function history = drovak_simulate(model, varargin)
%DROVAK_SIMULATE Run one panel simulation from a model struct.
%   HISTORY = DROVAK_SIMULATE(MODEL) runs drovak_mex on the model and returns
%   the history of the panel.
%   HISTORY = DROVAK_SIMULATE(MODEL, 'threads', P) runs it on P worker
%   threads. The result does not depend on P, only the time taken does.
%   Without 'threads' the module uses DROVAK_NUM_THREADS when it is set,
%   else the processors available.
%   HISTORY = DROVAK_SIMULATE(MODEL, 'seed', SEED, 'stream', STREAM) runs a
%   model without the eight draw fields (u_exit ... u_group): the engine
%   draws them itself from SEED and STREAM (default 0), each a whole number
%   in 0..2^53 or a uint64, through drovak_mex_seeded. The history is the
%   one the model gives with the draws of DROVAK_DRAWS(SEED, N, T).
%
%   MODEL is a scalar struct whose fields are the argument names listed by
%   DROVAK_ARGUMENTS (init_history, n_agents, ..., accept4_t1), and no
%   others.
%   - Fields the module needs as int32 (the sizes and the decision tables)
%     may be given as double, single, logical or any integer class; their
%     values must be whole, finite and within the int32 range.
%   - Fields the module needs as double may be given as double, single,
%     logical or an integer class (sparse arrays are made full).
%   - n_agents, n_periods, n_levels, n_sites and n_groups may be left out;
%     they are then taken from the arrays:
%       n_agents   rows of init_history
%       n_periods  columns of u_exit
%       n_levels   rows of value_t1
%       n_sites    rows of site_cdf
%       n_groups   elements of group_weights
%     When given, each is checked against the same array. regime_end must be
%     given: the last period of regime 2 (regime 2 covers periods
%     2..regime_end; 0 or 1 means every period is in regime 1).
%   - init_history is N x 10 x (T+1), or just its first slice N x 10: only
%     slice 1 is read. HISTORY is then N x 10 x (T+1).
%
%   HISTORY(i, f, s) is field f of agent slot i in slice s: slice 1 is the
%   initial panel, slice t+1 the panel after period t. DROVAK_FIELDS lists
%   the fields by number (HISTORY(:, NUM.state, :) with [~, NUM] =
%   DROVAK_FIELDS()), DROVAK_STATES the codes of the state field.

%   Errors: the wrapper's own have identifiers drovak:wrapper:ID and name
%   the field and its argument number; ID is one of
%     model          MODEL is not a scalar struct
%     unknown_field  a field that is no argument (a misspelt name)
%     missing        a field that must be given is absent (some draws but
%                    not all, or none and no 'seed', too)
%     class          a field that is not numeric or logical
%     complex        a field with an imaginary part
%     not_finite     NaN or Inf where int32 is needed
%     not_integer    a fraction where int32 is needed
%     out_of_range   outside int32, or an integer too large for a double
%     size           a size that is not a scalar or disagrees with its array
%     option         a bad 'threads', 'seed' or 'stream' option
%     draws          draw fields and a 'seed' (give one or the other)
%   Errors of the module itself (drovak:shape, drovak:simulation, ...) pass
%   through unchanged.
%
%   Example:
%     model = drovak_example_model('N', 1000, 'T', 10);
%     h = drovak_simulate(model, 'threads', 2);
%     [~, f] = drovak_fields();
%     [~, code] = drovak_states();
%     states = squeeze(h(:, f.state, :));    % N x (T+1)
%     idle_share = mean(states == code.IDLE, 1)
%
%   See also DROVAK_EXAMPLE_MODEL, DROVAK_PLOT_STATES, DROVAK_ARGUMENTS,
%   DROVAK_FIELDS, DROVAK_STATES.

  o = parse_options('drovak_simulate', 'drovak:wrapper:option', varargin, ...
                    {'threads', [], @(p) is_whole_number(p, 1, Inf), ...
                     'a positive whole number'
                     'seed', [], @(v) isnumeric(v) && isscalar(v), ...
                     'a numeric scalar'
                     'stream', 0, @(v) isnumeric(v) && isscalar(v), ...
                     'a numeric scalar'});
  threads = o.threads;
  if ~isstruct(model) || ~isscalar(model)
    error('drovak:wrapper:model', ...
          'drovak_simulate: the model must be a scalar struct');
  end

  args = drovak_arguments();
  names = {args.name};
  given = fieldnames(model);
  extra = setdiff(given, names);
  if ~isempty(extra)
    error('drovak:wrapper:unknown_field', ...
          'drovak_simulate: the model has a field that is not an argument: %s', ...
          extra{1});
  end
  % The draws: one value per slot and period. A seeded call has none of
  % them, any other call all of them.
  is_draw = cellfun(@(d) isequal(d, {'N', 'T'}), {args.shape});
  has_draw = isfield(model, names(is_draw));
  seeded = ~isempty(o.seed);
  if seeded && any(has_draw)
    error('drovak:wrapper:draws', ...
          ['drovak_simulate: a ''seed'' makes the draws, but the model ' ...
           'has %s: give the draws or a seed, not both'], ...
          strjoin(names(is_draw & isfield(model, names)), ', '));
  end
  if ~seeded && any(has_draw) && ~all(has_draw)
    error('drovak:wrapper:missing', ...
          'drovak_simulate: the model has some draws but not %s', ...
          strjoin(names(is_draw & ~isfield(model, names)), ', '));
  end
  if ~seeded && ~any(has_draw)
    error('drovak:wrapper:missing', ...
          ['drovak_simulate: the model has no draws (%s): give them, or a ' ...
           '''seed'' for the engine to make them'], ...
          strjoin(names(is_draw), ', '));
  end
  inferable = {'n_agents', 'n_periods', 'n_levels', 'n_sites', 'n_groups'};
  for k = 1:numel(args)
    if ~isfield(model, args(k).name) && ~any(strcmp(args(k).name, inferable)) ...
        && ~(seeded && is_draw(k))
      error('drovak:wrapper:missing', ...
            'drovak_simulate: the model has no field %s (argument %d)', ...
            args(k).name, args(k).number);
    end
  end

  values = cell(1, numel(args));
  present = isfield(model, names);
  for k = 1:numel(args)
    if present(k)
      x = model.(args(k).name);
      if strcmp(args(k).class, 'int32')
        values{k} = to_int32(x, args(k));
      else
        values{k} = to_double(x, args(k));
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
      error('drovak:wrapper:size', ...
            'drovak_simulate: field %s (argument %d) must be a scalar', ...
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
      error('drovak:wrapper:size', ...
            ['drovak_simulate: field %s (argument %d) is %d, but %s ' ...
             '(argument %d) has %d %s (needs %s%d)'], ...
            names{k}, k, double(values{k}), names{j}, j, have, ...
            sources{r, 5}, relation, want);
    end
  end

  if ~isempty(threads)
    name = 'DROVAK_NUM_THREADS';
    previous = getenv(name);
    restore = onCleanup(@() restore_variable(name, previous)); %#ok<NASGU>
    setenv(name, sprintf('%d', double(threads)));
  end
  if seeded
    history = drovak_mex_seeded(values{~is_draw}, o.seed, o.stream);
  else
    history = drovak_mex(values{:});
  end
end

function restore_variable(name, previous)
% Puts an environment variable back as it was. An empty value and an unset
% variable mean the same to the module; unset it where the host can.
  if isempty(previous) && exist('unsetenv') ~= 0 %#ok<EXIST>
    unsetenv(name);
  else
    setenv(name, previous);
  end
end

function y = to_int32(x, arg)
% x as int32, refusing values int32 cannot hold exactly.
  if isa(x, 'int32')
    if ~isreal(x)
      refuse_complex(arg);
    end
    y = x;
    return;
  end
  if isa(x, 'int64') || isa(x, 'uint64')
    y = wide_to_int32(x, arg);
    return;
  end
  x = numeric_input(x, arg);
  bad = ~isfinite(x);
  if any(bad(:))
    k = find(bad, 1);
    error('drovak:wrapper:not_finite', ...
          'drovak_simulate: field %s (argument %d) must be int32: element %d is %s', ...
          arg.name, arg.number, k, num2str(x(k)));
  end
  bad = x ~= fix(x);
  if any(bad(:))
    k = find(bad, 1);
    error('drovak:wrapper:not_integer', ...
          ['drovak_simulate: field %s (argument %d) must be int32: element %d ' ...
           'is %.17g, not a whole number'], arg.name, arg.number, k, x(k));
  end
  % Comparisons in double: x holds the exact values of the input here.
  bad = x < -2147483648 | x > 2147483647;
  if any(bad(:))
    k = find(bad, 1);
    error('drovak:wrapper:out_of_range', ...
          ['drovak_simulate: field %s (argument %d) must be int32: element %d ' ...
           'is %.17g, outside -2147483648..2147483647'], ...
          arg.name, arg.number, k, x(k));
  end
  y = int32(x);
end

function y = wide_to_int32(x, arg)
% A 64-bit integer array as int32. The range is checked in x's own class:
% as doubles, values beyond 2^53 would round (2^53 + 1 to 2^53) before the
% check and be reported, or accepted, as another number.
  if ~isreal(x)
    refuse_complex(arg);
  end
  bad = x < cast(-2147483648, class(x)) | x > cast(2147483647, class(x));
  if any(bad(:))
    k = find(bad, 1);
    error('drovak:wrapper:out_of_range', ...
          ['drovak_simulate: field %s (argument %d) must be int32: element %d ' ...
           'is %s, outside -2147483648..2147483647'], ...
          arg.name, arg.number, k, integer_text(x(k)));
  end
  y = int32(full(x));
end

function y = to_double(x, arg)
% x as double, refusing values a double cannot hold exactly.
  if isa(x, 'double') && ~issparse(x)
    if ~isreal(x)
      refuse_complex(arg);
    end
    y = x;
    return;
  end
  if isa(x, 'int64') || isa(x, 'uint64')
    if ~isreal(x)
      refuse_complex(arg);
    end
    % Beyond 2^53 not every integer has a double; compared in x's own
    % class, since as a double 2^53 + 1 would already be 2^53.
    limit = cast(2^53, class(x));
    bad = x > limit | x < -limit;   % -limit is 0 for uint64: never true
    if any(bad(:))
      k = find(bad, 1);
      error('drovak:wrapper:out_of_range', ...
            ['drovak_simulate: field %s (argument %d) must be double: element %d ' ...
             'is %s, too large to be held exactly'], arg.name, arg.number, ...
            k, integer_text(x(k)));
    end
  end
  y = numeric_input(x, arg);
end

function x = numeric_input(x, arg)
% A full, real double copy of a numeric or logical input; other classes are
% refused. Every value of the 8-, 16- and 32-bit classes, of single and of
% logical has an exact double.
  if ~(isnumeric(x) || islogical(x))
    error('drovak:wrapper:class', ...
          'drovak_simulate: field %s (argument %d) must be numeric or logical, not %s', ...
          arg.name, arg.number, class(x));
  end
  if ~isreal(x)
    refuse_complex(arg);
  end
  x = double(full(x));
end

function refuse_complex(arg)
  error('drovak:wrapper:complex', ...
        'drovak_simulate: field %s (argument %d) must be real, not complex', ...
        arg.name, arg.number);
end

% Tests (Octave: test drovak_simulate, pkg test drovak).
%!function model = small_model(varargin)
%!  model = drovak_example_model('N', 200, 'T', 8, 'L', 3, 'S', 4, 'G', 2, ...
%!                               'seed', 3, varargin{:});
%!endfunction

%!function digest = md5_of(x)
%!  % The same digest means the same bits (NaN payloads and -0 included).
%!  bytes = typecast(x(:), 'uint8');
%!  digest = hash('md5', char(bytes(:)'));
%!endfunction

%!function err = error_of(f)
%!  err = [];
%!  try
%!    f();
%!  catch err
%!  end
%!endfunction

%!test
%! % A small model's history, bit for bit, on one thread and on three.
%! model = small_model();
%! h = drovak_simulate(model, 'threads', 1);
%! assert(class(h), 'double');
%! assert(size(h), [200, 10, 9]);
%! assert(md5_of(h), 'aedb0dc3774f2af98453896681ca462d');
%! assert(md5_of(drovak_simulate(model, 'threads', 3)), md5_of(h));

%!test
%! % A seeded call: the engine's draws of seed 11, stream 2.
%! seeded = small_model('draws', false);
%! h = drovak_simulate(seeded, 'seed', 11, 'stream', 2, 'threads', 2);
%! assert(size(h), [200, 10, 9]);
%! assert(md5_of(h), 'c99a510c834e19790c34dcbc6df243c3');
%! assert(md5_of(drovak_simulate(seeded, 'seed', 11, 'stream', 2)), md5_of(h));
%! assert(~strcmp(md5_of(drovak_simulate(seeded, 'seed', 12, 'stream', 2)), md5_of(h)));

%!test
%! % Refusals: the identifier, and the message names what is wrong and where.
%! model = small_model();
%! seeded = small_model('draws', false);
%! bad_cdf = model;
%! bad_cdf.site_cdf(1, end) = 0.5;
%! short = model;
%! short.u_exit = short.u_exit(:, 1:end - 1);
%! extra = model;
%! extra.bogus = 1;
%! partial = rmfield(model, 'u_exit');
%! cases = {
%!   @() drovak_simulate(1), 'drovak:wrapper:model', 'must be a scalar struct'
%!   @() drovak_simulate(bad_cdf), 'drovak:simulation', ...
%!       'period 1, slot 46: u_site = 0.93834135716735168 lies above the last entry of row 1 of site_cdf (0.5)'
%!   @() drovak_simulate(short), 'drovak:wrapper:size', ...
%!       'u_exit (argument 8) has 7 columns (needs at least 8)'
%!   @() drovak_simulate(extra), 'drovak:wrapper:unknown_field', 'not an argument: bogus'
%!   @() drovak_simulate(partial), 'drovak:wrapper:missing', 'some draws but not u_exit'
%!   @() drovak_simulate(seeded), 'drovak:wrapper:missing', 'has no draws'
%!   @() drovak_simulate(model, 'seed', 1), 'drovak:wrapper:draws', 'not both'
%!   @() drovak_simulate(model, 'threads', -1), 'drovak:wrapper:option', '''threads'''
%! };
%! for k = 1:rows(cases)
%!   err = error_of(cases{k, 1});
%!   assert(~isempty(err), 'case %d: no error', k);
%!   assert(err.identifier, cases{k, 2});
%!   assert(~isempty(strfind(err.message, cases{k, 3})), ...
%!          'case %d: the message is "%s"', k, err.message);
%! end

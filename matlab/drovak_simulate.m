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
%   VALUES = DROVAK_SIMULATE(MODEL, 'fields', FIELDS, 'slices', SLICES)
%   returns only those entries of the history, HISTORY(:, FIELDS, SLICES),
%   bit for bit, without the whole history being made (drovak_select_mex):
%   FIELDS a cell array of field names in the order wanted, such as
%   {'state', 'site'} (or one name; all ten when left out), SLICES the
%   slice numbers, strictly increasing, such as 1:5:T+1 (all T+1 when left
%   out). An unknown or repeated field, or a slice outside 1..T+1 or not
%   above the one before it, raises drovak:select naming its position.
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

  o = simulation_options('drovak_simulate', varargin, true);
  if ~isempty(o.threads)
    restore = thread_setting(o.threads); %#ok<NASGU>
  end
  select = false;
  if ~isempty(varargin)
    names = varargin(1:2:end);
    names = names(cellfun('isclass', names, 'char'));
    select = any(strcmpi(names, 'fields')) || any(strcmpi(names, 'slices'));
  end
  % A model whose fields go to the module as they are is handed over in
  % one call (drovak_model_mex); any other is converted and checked here.
  if ~select
    [history, ready] = drovak_model_mex('history', model, o.seed, o.stream);
    if ready
      return;
    end
    [inputs, seeded] = model_inputs('drovak_simulate', model, o);
    if seeded
      history = drovak_mex_seeded(inputs{:});
    else
      history = drovak_mex(inputs{:});
    end
    return;
  end
  % (Without slices, the default ones count the model's periods: only an
  % int32 n_periods, as a model that goes on as it is has, is read here.)
  if any(strcmpi(names, 'slices')) || ...
     (isstruct(model) && isscalar(model) && isfield(model, 'n_periods') && ...
      isa(model.n_periods, 'int32') && isscalar(model.n_periods))
    [fields, slices] = chosen(o, names, model);
    [history, ready] = drovak_model_mex('select', model, o.seed, o.stream, ...
                                        fields, slices);
    if ready
      return;
    end
  end
  [inputs, seeded] = model_inputs('drovak_simulate', model, o);
  [fields, slices] = chosen(o, names, struct('n_periods', inputs{3}));
  if seeded
    history = drovak_select_mex_seeded(inputs{:}, fields, slices);
  else
    history = drovak_select_mex(inputs{:}, fields, slices);
  end
end

function [fields, slices] = chosen(o, names, sizes)
% The chosen fields and slices as the select entries take them: every
% field and every slice of the history when left out (sizes.n_periods is
% read only then), one field name as a cell, numbers as double; the entry
% checks them.
  if any(strcmpi(names, 'fields'))
    fields = o.fields;
    if ischar(fields)
      fields = {fields};
    end
  else
    [~, num] = drovak_fields();
    fields = fieldnames(num);
  end
  if any(strcmpi(names, 'slices'))
    slices = o.slices;
    if isnumeric(slices)
      slices = double(slices);
    end
  else
    slices = 1:(max(double(sizes.n_periods), 0) + 1);
  end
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
%! % Chosen fields at chosen slices: those entries of the whole history, bit
%! % for bit, without it (drovak_select_mex), seeded too; the refusals name
%! % the option and the position.
%! model = small_model();
%! h = drovak_simulate(model);
%! [~, num] = drovak_fields();
%! v = drovak_simulate(model, 'fields', {'site', 'state'}, 'slices', 1:3:9);
%! assert(size(v), [200, 2, 3]);
%! assert(md5_of(v), md5_of(h(:, [num.site, num.state], 1:3:9)));
%! assert(md5_of(drovak_simulate(model, 'fields', 'group')), ...
%!        md5_of(h(:, num.group, :)));
%! assert(md5_of(drovak_simulate(model, 'slices', int32([2 9]))), ...
%!        md5_of(h(:, :, [2 9])));
%! assert(size(drovak_simulate(model, 'fields', {}, 'slices', [])), [200, 0, 0]);
%! seeded = small_model('draws', false);
%! hs = drovak_simulate(seeded, 'seed', 11, 'stream', 2);
%! assert(md5_of(drovak_simulate(seeded, 'seed', 11, 'stream', 2, ...
%!                               'fields', {'agent_id'}, 'slices', 9)), ...
%!        md5_of(hs(:, num.agent_id, 9)));
%! cases = {
%!   {'fields', {'state', 'bogus'}}, 'fields(2) = ''bogus'' is not a field'
%!   {'fields', {'state', 'state'}}, 'fields(2)'
%!   {'fields', 3}, 'the fields must be a cell array of field names'
%!   {'slices', [0 1]}, 'slices(1)'
%!   {'slices', [3 2]}, 'slices(2)'
%!   {'slices', [1 10]}, 'slices(2)'
%!   {'slices', [1 2.5]}, 'slices(2) = 2.5 is not a whole number'
%!   {'slices', [1 NaN]}, 'slices(2) = nan is not a whole number'
%!   {'slices', [1 -Inf]}, 'slices(2) = -inf is not a whole number'
%!   {'slices', [1 1e300]}, 'slices(2)'
%!   {'slices', 'abc'}, 'the slices must be a real double vector'
%!   {'slices', ones(2, 2)}, 'the slices must be a real double vector'
%! };
%! for k = 1:rows(cases)
%!   err = error_of(@() drovak_simulate(model, cases{k, 1}{:}));
%!   assert(~isempty(err), 'case %d: no error', k);
%!   assert(err.identifier, 'drovak:select');
%!   assert(~isempty(strfind(lower(err.message), lower(cases{k, 2}))), ...
%!          'case %d: the message is "%s"', k, err.message);
%! end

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

function args = drovak_arguments()
%DROVAK_ARGUMENTS The 47 positional arguments of drovak_mex, in order.
%   ARGS = DROVAK_ARGUMENTS() returns a 47x1 struct array with fields
%     number  position of the argument in the call (1..47)
%     name    the argument's name, also the field name of a model struct
%     class   'double' or 'int32', the class drovak_mex requires
%     shape   cell array of dimension names, one per dimension:
%               'N'  n_agents          'T'  n_periods
%               'T1' n_periods + 1     'L'  n_levels
%               'S'  n_sites           'G'  n_groups
%               '10' the ten history fields
%               '2'  two entries (p_drop; the regimes of the value tables)
%             An empty shape is a scalar. A one-name shape is a vector of at
%             least that many elements; for more names every dimension but
%             the last has exactly its size and the last at least it.
%
%   This table mirrors the argument table of include/drovak/panel.hpp
%   (DROVAK_ARGUMENTS); change the two together.
%
%   Example:
%     a = drovak_arguments();
%     a(31)          % rule0_track, int32, {'L','L','G','T'}
%
%   See also DROVAK_SIMULATE, DROVAK_EXAMPLE_MODEL.

  draws = {'N', 'T'};
  llgt = {'L', 'L', 'G', 'T'};
  llsgt = {'L', 'L', 'S', 'G', 'T'};
  llsgst = {'L', 'L', 'S', 'G', 'S', 'T'};
  value = {'L', 'L', 'S', '2'};
  table = {
    'init_history',  'double', {'N', '10', 'T1'}
    'n_agents',      'int32',  {}
    'n_periods',     'int32',  {}
    'regime_end',    'int32',  {}
    'n_levels',      'int32',  {}
    'n_sites',       'int32',  {}
    'n_groups',      'int32',  {}
    'u_exit',        'double', draws
    'u_chance',      'double', draws
    'u_candidate',   'double', draws
    'u_drop',        'double', draws
    'u_site',        'double', draws
    'u_level',       'double', draws
    'u_regroup',     'double', draws
    'u_group',       'double', draws
    'site_weights',  'double', {'S'}
    'group_weights', 'double', {'G'}
    'p_exit',        'double', {}
    'p_level',       'double', {}
    'p_regroup',     'double', {}
    'p_drop',        'double', {'2'}
    'site_cdf',      'double', {'S', 'S'}
    'value_t1',      'double', value
    'value_t2',      'double', value
    'chance0_t2',    'double', llgt
    'chance0_t1',    'double', llgt
    'chance3_t1',    'double', llsgt
    'chance3_t2',    'double', llsgt
    'chance4_t2',    'double', llsgt
    'chance4_t1',    'double', llsgt
    'rule0_track',   'int32',  llgt
    'accept0_t2',    'int32',  llsgt
    'admit_t2',      'int32',  llsgt
    'accept0_t1',    'int32',  llsgt
    'admit_t1',      'int32',  llsgt
    'rule1_leave',   'int32',  llsgt
    'rule1_quit',    'int32',  llsgt
    'rule2_leave',   'int32',  llsgt
    'rule2_quit',    'int32',  llsgt
    'rule3_track',   'int32',  llsgt
    'accept3_t1',    'int32',  llsgst
    'rule3_settle',  'int32',  llsgt
    'accept3_t2',    'int32',  llsgst
    'rule4_track',   'int32',  llsgt
    'accept4_t2',    'int32',  llsgst
    'rule4_settle',  'int32',  llsgt
    'accept4_t1',    'int32',  llsgst
  };
  n = size(table, 1);
  args = struct('number', num2cell((1:n)'), 'name', table(:, 1), ...
                'class', table(:, 2), 'shape', table(:, 3));
end

/* Records a number of dial-in logins of one user, each of the given login
   time, the way a dial-in script records one at the end of a call. */
parse arg user count minutes
call RxFuncAdd 'TozikLoadFuncs', 'TOZIK', 'TozikLoadFuncs'
call TozikLoadFuncs
do i = 1 to count
  call TozikAddLoginTime user, minutes
end
say 'recorded' count
call TozikDropFuncs
exit 0

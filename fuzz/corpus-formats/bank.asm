bass:
	db 10h,11h,9Ch,07h,0F2h,0F5h,64h,38h
bell:
	db 17h,11h,5Eh,42h,0F4h,0E2h,83h,53h
organ:
	db 21h,62h,2Dh,13h,0E0h,0E0h,07h,07h
piano:
	db 61h,32h,60h,15h,0F0h,0C3h,47h,25h

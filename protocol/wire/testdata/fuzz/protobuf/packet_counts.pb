DÿÿÿÿÿÿÿÿÿH€€€j
run*
log24_v1ÿÿÿÿ˜¢unknown­abcd